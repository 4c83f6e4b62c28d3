#pragma once
// Arbitrary line speeds through the kernel's termios2 interface. The kernel's
// termios2 header clashes with the C library's <termios.h>, so this interface
// uses plain types only and its implementation lives in a unit of its own.

namespace korlink {

// Sets input and output speed of the open tty `fd` to exactly `speed` baud
// (BOTHER). Returns 0 or an errno value.
int SerialSetSpeed2(int fd, int speed);

// Reads the output speed of the open tty `fd` into `*speed`. Returns 0 or an
// errno value.
int SerialGetSpeed2(int fd, int* speed);

} // namespace korlink
