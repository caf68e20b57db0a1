/* Prints what the build type made of this program's own compile flags:
 * "asserts on" unless NDEBUG is defined (as RelWithDebInfo and Release do). */
#include <stdio.h>

int main(void) {
#ifdef NDEBUG
    puts("asserts off");
#else
    puts("asserts on");
#endif
    return 0;
}
