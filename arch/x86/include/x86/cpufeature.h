// Processor identification: the feature tests every part of the x86 layer
// uses, the forced masks, the vendor table and the match tables.
#pragma once

#include <kavro/bitops.h>
#include <kavro/types.h>
#include <x86/cpufeatures.h>
#include <x86/processor.h>
#include <x86/topology.h>

// Vendor numbers.
enum : u8 {
	X86_VENDOR_INTEL = 0,
	X86_VENDOR_CYRIX = 1,
	X86_VENDOR_AMD = 2,
	X86_VENDOR_UMC = 3,
	X86_VENDOR_CENTAUR = 5,
	X86_VENDOR_TRANSMETA = 7,
	X86_VENDOR_NSC = 8,
	X86_VENDOR_HYGON = 9,
	X86_VENDOR_ZHAOXIN = 10,
	X86_VENDOR_VORTEX = 11,
	X86_VENDOR_NUM = 12,
	X86_VENDOR_UNKNOWN = 0xff,
};

// Legacy model names of one family, indexed by model.
struct legacy_model_names {
	int family;
	const char *model_names[16];
};

// What a vendor's processors need at each identification step.
struct cpu_vendor_ops {
	const char *vendor_name;
	const char *ident[2];
	void (*early_init)(struct x86_cpu_info *);
	void (*bsp_init)(struct x86_cpu_info *);
	void (*init)(struct x86_cpu_info *);
	void (*identify)(struct x86_cpu_info *);
	void (*detect_tlb)(struct x86_cpu_info *);
	int vendor_number;
	unsigned int (*old_cache_size_fixup)(struct x86_cpu_info *, unsigned int);
	struct legacy_model_names old_model_names[5];
};

constexpr int X86_VENDOR_TABLE_MAX = 12;
extern const struct cpu_vendor_ops *vendor_table[X86_VENDOR_TABLE_MAX];
extern const struct cpu_vendor_ops *current_vendor_ops;
extern const struct cpu_vendor_ops default_vendor_ops;
// The registered vendors in registration order, null-terminated.
extern const struct cpu_vendor_ops *const registered_vendor_ops[];

// Feature and bug names: null where a bit has none.
extern const char *const *const x86_cap_flags;
extern const char *const *const x86_bug_flags;

extern u32 forced_set_mask[NCAPWORDS];
extern u32 forced_clear_mask[NCAPWORDS];
// Non-zero once kernel code has been patched for the features found.
extern int alternatives_patched;
extern int disable_serial_number;
extern int l2_size_override;

// The last-level TLB sizes the vendor hooks fill.
enum tlb_size_index { TLB_LLI_4K, TLB_LLI_2M, TLB_LLI_4M, TLB_LLD_4K, TLB_LLD_2M, TLB_LLD_4M, TLB_LLD_1G, TLB_NR };
extern u16 tlb_sizes[TLB_NR];

inline bool cpu_has(const struct x86_cpu_info *c, unsigned int bit)
{
	return c->capability[bit / 32] & (1U << (bit % 32));
}
inline bool boot_cpu_has(unsigned int bit) { return cpu_has(&boot_cpu_data, bit); }
inline bool boot_cpu_has_bug(unsigned int bit) { return boot_cpu_has(bit); }
inline void set_cpu_cap(struct x86_cpu_info *c, unsigned int bit)
{
	set_bit(bit, reinterpret_cast<volatile unsigned long *>(c->capability));
}
inline void set_cpu_bug(struct x86_cpu_info *c, unsigned int bit) { set_cpu_cap(c, bit); }
inline void clear_cpu_bug(struct x86_cpu_info *c, unsigned int bit)
{
	clear_bit(bit, reinterpret_cast<volatile unsigned long *>(c->capability));
}

// Forced changes on the boot record, kept across every later CPUID read.
void setup_force_cpu_cap(unsigned int bit);
void setup_force_cpu_bug(unsigned int bit);
// Clearing a feature clears everything depending on it.
void clear_cpu_cap(struct x86_cpu_info *c, unsigned int feature);
void setup_clear_cpu_cap(unsigned int feature);
void do_clear_cpu_cap(struct x86_cpu_info *c, unsigned int feature);
// (read value AND NOT forced_clear_mask) OR forced_set_mask, on all 24 words.
void apply_forced_caps(struct x86_cpu_info *c);

// The identification steps.
bool have_cpuid_p();
bool flag_is_changeable_p(u32 flag);
void cpu_detect(struct x86_cpu_info *c);
void get_cpu_vendor(struct x86_cpu_info *c);
void get_cpu_cap(struct x86_cpu_info *c);
void get_cpu_address_sizes(struct x86_cpu_info *c);
void cpu_detect_cache_sizes(struct x86_cpu_info *c);
void filter_cpuid_features(struct x86_cpu_info *c, bool warn);
void x86_init_rdrand(struct x86_cpu_info *c);
void identify_cpu(struct x86_cpu_info *c);
void identify_secondary_cpu(struct x86_cpu_info *c);
void early_cpu_init();
void arch_cpu_finalize_init();
void print_cpu_info(const struct x86_cpu_info *c);
void store_cpu_caps(struct x86_cpu_info *c);
void microcode_check(const struct x86_cpu_info *prev);
// The errata checks that follow a microcode change: performance events and AMD.
void perf_check_microcode();
void amd_check_microcode();
u64 x86_read_arch_cap_msr();
// Parses the command line's feature switches ("clearcpuid=", "nofxsr" ...).
void cpu_parse_early_param(const char *cmdline);
int cachesize_setup(char *str);
int x86_serial_nr_setup(char *s);
int x86_nofsgsbase_setup(char *arg);
int x86_noinvpcid_setup(char *s);
void arch_smt_update();

// A row of a processor match table; a table ends at the first row without
// X86_CPU_MATCH_VALID.
struct x86_cpu_match_entry {
	u16 vendor;   // 0xffff: any
	u16 family;   // 0: any
	u16 model;    // 0: any
	u16 steppings; // bit mask, 0: any
	u16 feature;  // 0: none
	u16 flags;
	unsigned long driver_data;
};
constexpr u16 X86_VENDOR_ANY = 0xffff;
constexpr u16 X86_CPU_MATCH_VALID = 1;
const struct x86_cpu_match_entry *x86_match_cpu(const struct x86_cpu_match_entry *match);

// A table of the lowest microcode revision good for some processors; it
// ends at a row whose family and model are 0.
struct microcode_min_entry {
	u8 family;
	u8 vendor;
	u8 model;
	u8 stepping;
	u32 min_revision;
};
bool x86_cpu_has_min_microcode_rev(const struct microcode_min_entry *table);

// Feature-dependency rows, ending at feature 0.
struct feature_dependency {
	u16 feature;
	u16 depends_on;
};
extern const struct feature_dependency cpuid_deps[];

// The hooks of the vendor set-up code.
void early_init_intel(struct x86_cpu_info *c);
void bsp_init_intel(struct x86_cpu_info *c);
void init_intel(struct x86_cpu_info *c);
void intel_detect_tlb(struct x86_cpu_info *c);
void early_init_amd(struct x86_cpu_info *c);
void bsp_init_amd(struct x86_cpu_info *c);
void init_amd(struct x86_cpu_info *c);
void cpu_detect_tlb_amd(struct x86_cpu_info *c);
void early_init_hygon(struct x86_cpu_info *c);
void bsp_init_hygon(struct x86_cpu_info *c);
void init_hygon(struct x86_cpu_info *c);
void cpu_detect_tlb_hygon(struct x86_cpu_info *c);
void init_nsc(struct x86_cpu_info *c);
void early_init_cyrix(struct x86_cpu_info *c);
void init_cyrix(struct x86_cpu_info *c);
void cyrix_identify(struct x86_cpu_info *c);
void early_init_centaur(struct x86_cpu_info *c);
void init_centaur(struct x86_cpu_info *c);
void early_init_transmeta(struct x86_cpu_info *c);
void init_transmeta(struct x86_cpu_info *c);
void early_init_zhaoxin(struct x86_cpu_info *c);
void init_zhaoxin(struct x86_cpu_info *c);
unsigned int intel_size_cache(struct x86_cpu_info *c, unsigned int size);
unsigned int amd_size_cache(struct x86_cpu_info *c, unsigned int size);
unsigned int centaur_size_cache(struct x86_cpu_info *c, unsigned int size);
unsigned int zhaoxin_size_cache(struct x86_cpu_info *c, unsigned int size);
void intel_unlock_cpuid_leafs(struct x86_cpu_info *c);

// Services of the neighbouring set-up code that identification calls.
void sld_setup(struct x86_cpu_info *c);
void mcheck_cpu_init(struct x86_cpu_info *c);

// Intel TSX: the "tsx=" choice applied to the boot processor.
void tsx_init();
