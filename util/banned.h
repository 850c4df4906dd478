// Functions that write past buffers or race on names are compile errors.
// Included by every translation unit (see CMakeLists.txt).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define DOVEX_BANNED(func) sorry_##func##_is_banned

#undef strcpy
#define strcpy(x, y) DOVEX_BANNED(strcpy)
#undef strcat
#define strcat(x, y) DOVEX_BANNED(strcat)
#undef strncpy
#define strncpy(x, y, n) DOVEX_BANNED(strncpy)
#undef sprintf
#define sprintf(...) DOVEX_BANNED(sprintf)
#undef vsprintf
#define vsprintf(...) DOVEX_BANNED(vsprintf)
#undef mktemp
#define mktemp(x) DOVEX_BANNED(mktemp)
#undef gets
#define gets(x) DOVEX_BANNED(gets)
