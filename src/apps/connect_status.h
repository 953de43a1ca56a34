// What the client shows on standard error while velto_connect blocks: a
// status line redrawn each second when standard error is a terminal, and in
// every case one line when no server has answered after about 30 s. Never
// anything on standard output.
#ifndef VELTO_APPS_CONNECT_STATUS_H
#define VELTO_APPS_CONNECT_STATUS_H

#include "velto.h"

// velto_connect(socket, addr), showing its progress meanwhile; its result,
// and its errno.
// loss is the client's own --loss percentage, which the hint takes into account.
int connect_showing_status(int socket, velto_sock_addr addr, unsigned loss);

#endif
