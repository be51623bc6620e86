/*
 * Link map of vmkavro: linked at 0xC1000000 and loaded at physical
 * 0x01000000; the direct map puts physical P at virtual P + 0xC0000000.
 */
OUTPUT_FORMAT("elf32-i386", "elf32-i386", "elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(phys_startup_32)

__PAGE_OFFSET = 0xC0000000;
LOAD_PHYSICAL_ADDR = 0x01000000;
/* Bytes reserved at the end of the image for early page tables. */
BRK_SIZE = 0x80000;

PHDRS {
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(7);	/* holds the start-up text as well */
	note PT_NOTE FLAGS(4);
}

SECTIONS
{
	. = __PAGE_OFFSET + LOAD_PHYSICAL_ADDR;
	_text = .;
	.text : AT(ADDR(.text) - __PAGE_OFFSET) {
		_stext = .;
		*(.head.text)
		*(.text.hot .text.hot.*)
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		*(.text .text.* .gnu.linkonce.t.*)
		*(.static_call.text)
		/* The idle routines: text like the rest, and listed apart. */
		__cpuidle_text_start = .;
		*(.cpuidle.text)
		__cpuidle_text_end = .;
		_etext = .;
	} :text

	. = ALIGN(4096);
	__start_rodata = .;
	.rodata : AT(ADDR(.rodata) - __PAGE_OFFSET) {
		*(.rodata .rodata.* .gnu.linkonce.r.*)
	} :text

	.notes : AT(ADDR(.notes) - __PAGE_OFFSET) {
		__start_notes = .;
		KEEP(*(.note.Xen))
		KEEP(*(.note.gnu.build-id))
		KEEP(*(.note.*))
		__stop_notes = .;
	} :text :note

	__ex_table : AT(ADDR(__ex_table) - __PAGE_OFFSET) {
		. = ALIGN(4);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
	} :text

	/* The kernel parameters declared by the code, in link order. */
	__param : AT(ADDR(__param) - __PAGE_OFFSET) {
		. = ALIGN(4);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
	} :text

	/* The versions of built-in components. */
	__modver : AT(ADDR(__modver) - __PAGE_OFFSET) {
		. = ALIGN(4);
		__start___modver = .;
		KEEP(*(__modver))
		__stop___modver = .;
	} :text

	/* The symbol table of the image's text, added by the later links. */
	.kallsyms : AT(ADDR(.kallsyms) - __PAGE_OFFSET) {
		. = ALIGN(4);
		KEEP(*(.kallsyms))
	} :text
	. = ALIGN(4096);
	__end_rodata = .;

	/* Once-only warnings mark their entries here, so the table stays
	 * writable after the read-only data is protected. */
	__bug_table : AT(ADDR(__bug_table) - __PAGE_OFFSET) {
		. = ALIGN(4);
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
	} :data


	.data : AT(ADDR(.data) - __PAGE_OFFSET) {
		_sdata = .;
		/* The first task's stack: 8 KiB, aligned to its size. */
		. = ALIGN(8192);
		*(.data..init_task)
		. = ALIGN(4096);
		*(.data..page_aligned)
		*(.data .data.[!.]* .gnu.linkonce.d.*)
		. = ALIGN(4);
		__start_ktest_cases = .;
		KEEP(*(.ktest_cases))
		__stop_ktest_cases = .;
		_edata = .;
	} :data

	/* Global constructors are not allowed: everything is constant-initialised. */
	.init_array : AT(ADDR(.init_array) - __PAGE_OFFSET) {
		*(.init_array .init_array.* .ctors .ctors.* .fini_array .fini_array.* .dtors .dtors.*)
	} :data
	ASSERT(SIZEOF(.init_array) == 0, "vmkavro: global constructors or destructors found")

	/* Start-up code and data, released when start-up is over. */
	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - __PAGE_OFFSET) {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
	} :data
	/* Replacement code and the records of the alternatives patched at boot. */
	.altinstr_replacement : AT(ADDR(.altinstr_replacement) - __PAGE_OFFSET) {
		*(.altinstr_replacement)
	} :data
	.altinstructions : AT(ADDR(.altinstructions) - __PAGE_OFFSET) {
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
	} :data
	.init.data : AT(ADDR(.init.data) - __PAGE_OFFSET) {
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		. = ALIGN(4);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init)) KEEP(*(.initcall5s.init))
		KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init)) KEEP(*(.initcall6s.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
	} :data

	/* The per-CPU template; each processor gets a copy. */
	. = ALIGN(4096);
	.data..percpu : AT(ADDR(.data..percpu) - __PAGE_OFFSET) {
		__per_cpu_load = .;
		__per_cpu_start = .;
		*(.data..percpu..first)
		*(.data..percpu..page_aligned)
		*(.data..percpu)
		__per_cpu_end = .;
	} :data
	. = ALIGN(4096);
	__init_end = .;

	/* The LOCK-prefix sites, kept while a second processor may come up. */
	.smp_locks : AT(ADDR(.smp_locks) - __PAGE_OFFSET) {
		__smp_locks = .;
		KEEP(*(.smp_locks))
		__smp_locks_end = .;
		. = ALIGN(4096);
	} :data

	.bss : AT(ADDR(.bss) - __PAGE_OFFSET) {
		__bss_start = .;
		/* The early page-middle directory is the first page of the BSS. */
		*(.bss..pmd)
		*(.bss..page_aligned)
		*(.bss .bss.* .gnu.linkonce.b.*)
		*(COMMON)
		. = ALIGN(4);
		__bss_stop = .;
	} :data

	/* Early page tables are taken from here, one page after another. */
	. = ALIGN(4096);
	.brk (NOLOAD) : AT(ADDR(.brk) - __PAGE_OFFSET) {
		__brk_base = .;
		. += BRK_SIZE;
		__brk_limit = .;
	} :data
	_end = .;

	/DISCARD/ : {
		*(.eh_frame .eh_frame_hdr .note.GNU-stack .comment .gnu.warning*)
		*(.exit.text .exit.data)
	}
}

phys_startup_32 = startup_32 - __PAGE_OFFSET;
ASSERT(_end - __PAGE_OFFSET < 0x40000000, "vmkavro: image does not fit low memory")
