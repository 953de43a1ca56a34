// Moves the calling process into a network namespace of its own, with only
// `lo`, up: the fixed UDP ports are then private to the test.
#ifndef VELTO_TEST_NETNS_H
#define VELTO_TEST_NETNS_H

#include <string>

// Empty on success, else why no namespace could be made. Call while the
// process has a single thread.
std::string enter_private_netns();

#endif
