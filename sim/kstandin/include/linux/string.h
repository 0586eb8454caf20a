/*
 * Prototypes for the memory and string routines, so that callers need no C library header.
 */
#ifndef KSTANDIN_LINUX_STRING_H
#define KSTANDIN_LINUX_STRING_H
#include "types.h"
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
char* strchr(const char* s, int c);
int strcmp(const char* a, const char* b);
/* Leaves dst unterminated when src has n or more characters. */
char* strncpy(char* dst, const char* src, size_t n);
size_t strlcpy(char* dst, const char* src, size_t size);
#endif
