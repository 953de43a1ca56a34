"""The grader of a class's VELTO programs: checks (checks.py), the sandbox (jail.py), the
rubric (rubric.py), the reports (reports.py, page.py), the Gradescope bundle (bundle.py)
and the command (cli.py)."""
