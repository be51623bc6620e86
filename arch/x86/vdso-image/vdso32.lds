/*
 * The vDSO image: one read-only, executable segment starting at offset 0,
 * with the entry routine at 0x560. The four vvar pages lie directly below
 * the image; their symbols are relative to its start.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(__kernel_vsyscall)

SECTIONS
{
	PROVIDE_HIDDEN(vdso_vvar_start = . - 4 * 4096);
	PROVIDE_HIDDEN(vdso_clock_data = vdso_vvar_start + 128);
	PROVIDE_HIDDEN(vdso_pvclock_page = vdso_vvar_start + 1 * 4096);
	PROVIDE_HIDDEN(vdso_hvclock_page = vdso_vvar_start + 2 * 4096);
	PROVIDE_HIDDEN(vdso_timens_page = vdso_vvar_start + 3 * 4096);

	. = SIZEOF_HEADERS;

	.hash : { *(.hash) } :text
	.gnu.hash : { *(.gnu.hash) }
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.gnu.version : { *(.gnu.version) }
	.gnu.version_d : { *(.gnu.version_d) }
	.gnu.version_r : { *(.gnu.version_r) }
	.note : { *(.note.*) } :text :note

	/* The linker refuses to move backwards: the headers must fit below. */
	. = 0x560;
	.text : {
		*(.text.entry)
		*(.text .text.*)
	} :text

	.altinstructions : { *(.altinstructions) } :text
	.altinstr_replacement : { *(.altinstr_replacement) } :text
	.rodata : { *(.rodata .rodata.*) } :text
	.dynamic : { *(.dynamic) } :text :dynamic
	.got : { *(.got) *(.got.plt) } :text

	/* Nothing may be written: the image is shared by every process. */
	.data : { *(.data .data.* .bss .bss.*) } :text
	/DISCARD/ : {
		*(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack) *(.note.gnu.property)
	}
}

PHDRS
{
	text PT_LOAD FLAGS(5) FILEHDR PHDRS;
	dynamic PT_DYNAMIC FLAGS(4);
	note PT_NOTE FLAGS(4);
}

VERSION
{
	KAVRO_2.5 {
	global:
		__kernel_vsyscall;
		__kernel_sigreturn;
		__kernel_rt_sigreturn;
	local: *;
	};
	KAVRO_2.6 {
	global:
		__vdso_gettimeofday;
		__vdso_time;
		__vdso_clock_gettime;
		__vdso_clock_gettime64;
		__vdso_clock_getres;
		__vdso_getcpu;
	};
}
