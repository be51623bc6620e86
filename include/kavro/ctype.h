// Character classes (ISO 8859-1).
#pragma once

#include <kavro/types.h>

enum : u8 {
	_U = 0x01,  // upper-case letter
	_L = 0x02,  // lower-case letter
	_D = 0x04,  // decimal digit
	_C = 0x08,  // control character
	_P = 0x10,  // punctuation
	_S = 0x20,  // white space
	_X = 0x40,  // hexadecimal letter
	_SP = 0x80, // hard space
};

extern "C" const unsigned char _ctype[256];

inline unsigned char __ismask(int c) { return _ctype[static_cast<unsigned char>(c)]; }
inline bool isalnum(int c) { return __ismask(c) & (_U | _L | _D); }
inline bool isalpha(int c) { return __ismask(c) & (_U | _L); }
inline bool iscntrl(int c) { return __ismask(c) & _C; }
inline bool isdigit(int c) { return static_cast<unsigned>(c - '0') < 10; }
inline bool isgraph(int c) { return __ismask(c) & (_P | _U | _L | _D); }
inline bool islower(int c) { return __ismask(c) & _L; }
inline bool isprint(int c) { return __ismask(c) & (_P | _U | _L | _D | _SP); }
inline bool ispunct(int c) { return __ismask(c) & _P; }
inline bool isspace(int c) { return __ismask(c) & _S; }
inline bool isupper(int c) { return __ismask(c) & _U; }
inline bool isxdigit(int c) { return __ismask(c) & (_D | _X); }
inline bool isascii(int c) { return static_cast<unsigned char>(c) <= 0x7f; }

inline unsigned char tolower(unsigned char c) { return isupper(c) ? c + ('a' - 'A') : c; }
inline unsigned char toupper(unsigned char c) { return islower(c) ? c - ('a' - 'A') : c; }
// Lower-cases an ASCII letter or digit quickly (used by number parsers).
inline char _tolower(const char c) { return c | 0x20; }
