#pragma once
// Only the public entry points are exported from the shared library.
#if defined(KORLINK_BUILDING)
#define KORLINK_API __attribute__((visibility("default")))
#else
#define KORLINK_API
#endif
