/* Symbol export for the classes and C functions a traced program uses.
 * Everything else in the library is hidden (it is built with
 * -fvisibility=hidden). Plain C, for the C interface's header too. */
#ifndef QUINDRAL_EXPORT_H
#define QUINDRAL_EXPORT_H

#if defined(_WIN32)
#  if defined(QUINDRAL_BUILDING_LIBRARY)
#    define QUINDRAL_API __declspec(dllexport)
#  elif defined(QUINDRAL_STATIC)
#    define QUINDRAL_API
#  else
#    define QUINDRAL_API __declspec(dllimport)
#  endif
#else
#  define QUINDRAL_API __attribute__((visibility("default")))
#endif

#endif
