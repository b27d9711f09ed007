#ifndef SCAN_LOAD_H
#define SCAN_LOAD_H

#include <pthread.h>
#include <sched.h>
#include <stddef.h>

#include "scan.h"

// The load mode's memory traffic: beside each drawing thread, one on its
// CPU's SMT sibling streams through its share of half the memory there is.
// A CPU with no sibling in the mask has none: one on the drawing CPU itself
// would only take turns with the drawing thread and halve its draws.
struct memory_load {
	stream_buffer *buffers; // one per drawing CPU, words null where none streams
	pthread_t *threads;
	int count;
	int streaming;
	unsigned long long bytes;
};

// Starts the streaming threads beside cpus, with at most limit bytes in all
// (0: no limit). False where it cannot, with why it cannot in why.
bool start_memory_load(memory_load *load, const cpu_scan *cpus, int count, const cpu_set_t *allowed,
		       size_t set_size, unsigned long long limit, const pthread_attr_t *attributes,
		       char *why, size_t why_size);
// Ends the streaming threads and waits for them.
void stop_memory_load(const memory_load &load);

#endif
