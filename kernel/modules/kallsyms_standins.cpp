// Services symbol lookup calls before their subsystems exist.
#include <kavro/compiler.h>
#include <kavro/kallsyms.h>

// Stand-in until modules can be loaded: no module text, no module symbols.
__weak bool is_module_text_address(unsigned long) { return false; }
__weak const char *module_address_lookup(unsigned long, unsigned long *, unsigned long *, const char **,
					 const unsigned char **, char *)
{
	return nullptr;
}
__weak unsigned long module_kallsyms_lookup_name(const char *) { return 0; }

// Stand-in until BPF programs exist: no program text.
__weak bool is_bpf_text_address(unsigned long) { return false; }
