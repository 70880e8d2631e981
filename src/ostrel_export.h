/* Symbol visibility for libostrel_player. The library is built with hidden
   visibility; every declaration marked OSTREL_API is part of its exported
   surface. */
#ifndef OSTREL_EXPORT_H
#define OSTREL_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define OSTREL_API __attribute__((visibility("default")))
#else
#define OSTREL_API
#endif

#ifdef __cplusplus
#define OSTREL_BEGIN_C extern "C" {
#define OSTREL_END_C }
#else
#define OSTREL_BEGIN_C
#define OSTREL_END_C
#endif

#endif
