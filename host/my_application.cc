/*
 * Defines one global integer with external linkage, zero before main runs.
 */
#include "host/my_application.h"
int dummy_host_placeholder;
