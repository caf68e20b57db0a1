// Symbol export for the classes a traced program uses. Everything else in the
// library is hidden (the library is built with -fvisibility=hidden).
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
