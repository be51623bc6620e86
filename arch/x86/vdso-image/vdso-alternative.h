/*
 * The vDSO's own alternatives: records in the kernel's format (site and
 * replacement as offsets from the record's fields, feature number, flags,
 * lengths), applied by the kernel to its copy of the image at start-up.
 * The site is padded with NOPs up to the replacement's length.
 */
#pragma once

/* Feature numbers (word * 32 + bit) the image patches on. */
#define VDSO_FEATURE_SEP (0 * 32 + 11)
#define VDSO_FEATURE_RDTSCP (1 * 32 + 27)
#define VDSO_FEATURE_RDPID (16 * 32 + 22)
#define VDSO_FEATURE_LFENCE_RDTSC (20 * 32 + 2)

#ifdef __ASSEMBLER__
.macro VDSO_ALT_RECORD site, site_end, repl, repl_end, feature
	.pushsection .altinstructions, "a"
	.long \site - .
	.long \repl - .
	.word \feature
	.word 0
	.byte \site_end - \site
	.byte \repl_end - \repl
	.popsection
.endm
#else
/* The same for inline assembly: one site, any number of replacements
 * (later ones win when several features are present). */
#define VDSO_ALT_STR2(x) #x
#define VDSO_ALT_STR(x) VDSO_ALT_STR2(x)
#define VDSO_ALT_SITE(old, maxlen)                                            \
	"661:\n\t" old "\n662:\n\t.skip " VDSO_ALT_STR(maxlen) " - (662b - 661b), 0x90\n663:\n"
#define VDSO_ALT_REPL(n, new, feature)                                        \
	".pushsection .altinstr_replacement, \"ax\"\n"                        \
	"664" #n ":\n\t" new "\n665" #n ":\n"                                  \
	".popsection\n"                                                       \
	".pushsection .altinstructions, \"a\"\n"                               \
	" .long 661b - .\n .long 664" #n "b - .\n"                            \
	" .word " VDSO_ALT_STR(feature) "\n .word 0\n"                        \
	" .byte 663b - 661b\n .byte 665" #n "b - 664" #n "b\n"                \
	".popsection\n"
#endif
