#ifndef FAULT_LINE_H
#define FAULT_LINE_H

// Writes line and a newline to standard output, as puts does. Where standard
// output is the journal's stream, the line carries the prefix that gives it
// error priority, so that journalctl -p err and log monitors see it; anywhere
// else it goes out as it is.
void put_fault_line(const char *line);

#endif
