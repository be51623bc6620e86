/* Bounds of the setup-handler table, as the kernel's link map gives them. */
SECTIONS
{
	.init.setup : {
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
	}
}
INSERT AFTER .rodata;
