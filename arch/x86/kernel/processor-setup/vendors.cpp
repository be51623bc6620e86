// The vendor table: each vendor's CPUID strings, set-up hooks and the
// model names of processors too old to report a brand string. Registered
// in this fixed order.
#include <x86/cpufeature.h>

namespace {
constexpr cpu_vendor_ops intel_ops = {
	.vendor_name = "Intel",
	.ident = {"GenuineIntel", nullptr},
	.early_init = early_init_intel,
	.bsp_init = bsp_init_intel,
	.init = init_intel,
	.identify = nullptr,
	.detect_tlb = intel_detect_tlb,
	.vendor_number = X86_VENDOR_INTEL,
	.old_cache_size_fixup = intel_size_cache,
	.old_model_names = {
		{4, {"486 DX-25/33", "486 DX-50", "486 SX", "486 DX/2", "486 SL", "486 SX/2", nullptr,
		     "486 DX/2-WB", "486 DX/4", "486 DX/4-WB"}},
		{5, {"Pentium 60/66 A-step", "Pentium 60/66", "Pentium 75 - 200", "OverDrive PODP5V83",
		     "Pentium MMX", nullptr, nullptr, "Mobile Pentium 75 - 200", "Mobile Pentium MMX",
		     "Quark SoC X1000"}},
		{6, {"Pentium Pro A-step", "Pentium Pro", nullptr, "Pentium II (Klamath)",
		     "Pentium II (Deschutes)", "Pentium II (Deschutes)", "Mobile Pentium II",
		     "Pentium III (Katmai)", "Pentium III (Coppermine)", nullptr, "Pentium III (Cascades)",
		     "Pentium III (Tualatin)"}},
		{15, {"Pentium 4 (Unknown)", "Pentium 4 (Willamette)", "Pentium 4 (Northwood)", nullptr,
		      "Pentium 4 (Foster)", "Pentium 4 (Foster)"}},
	},
};

constexpr cpu_vendor_ops amd_ops = {
	.vendor_name = "AMD",
	.ident = {"AuthenticAMD", nullptr},
	.early_init = early_init_amd,
	.bsp_init = bsp_init_amd,
	.init = init_amd,
	.identify = nullptr,
	.detect_tlb = cpu_detect_tlb_amd,
	.vendor_number = X86_VENDOR_AMD,
	.old_cache_size_fixup = amd_size_cache,
	.old_model_names = {
		{4, {nullptr, nullptr, nullptr, "486 DX/2", nullptr, nullptr, nullptr, "486 DX/2-WB",
		     "486 DX/4", "486 DX/4-WB", nullptr, nullptr, nullptr, nullptr, "Am5x86-WT", "Am5x86-WB"}},
	},
};

constexpr cpu_vendor_ops hygon_ops = {
	.vendor_name = "Hygon",
	.ident = {"HygonGenuine", nullptr},
	.early_init = early_init_hygon,
	.bsp_init = bsp_init_hygon,
	.init = init_hygon,
	.identify = nullptr,
	.detect_tlb = cpu_detect_tlb_hygon,
	.vendor_number = X86_VENDOR_HYGON,
	.old_cache_size_fixup = nullptr,
	.old_model_names = {},
};

constexpr cpu_vendor_ops nsc_ops = {
	.vendor_name = "NSC",
	.ident = {"Geode by NSC", nullptr},
	.early_init = nullptr,
	.bsp_init = nullptr,
	.init = init_nsc,
	.identify = nullptr,
	.detect_tlb = nullptr,
	.vendor_number = X86_VENDOR_NSC,
	.old_cache_size_fixup = nullptr,
	.old_model_names = {},
};

constexpr cpu_vendor_ops cyrix_ops = {
	.vendor_name = "Cyrix",
	.ident = {"CyrixInstead", nullptr},
	.early_init = early_init_cyrix,
	.bsp_init = nullptr,
	.init = init_cyrix,
	.identify = cyrix_identify,
	.detect_tlb = nullptr,
	.vendor_number = X86_VENDOR_CYRIX,
	.old_cache_size_fixup = nullptr,
	.old_model_names = {},
};

constexpr cpu_vendor_ops centaur_ops = {
	.vendor_name = "Centaur",
	.ident = {"CentaurHauls", nullptr},
	.early_init = early_init_centaur,
	.bsp_init = nullptr,
	.init = init_centaur,
	.identify = nullptr,
	.detect_tlb = nullptr,
	.vendor_number = X86_VENDOR_CENTAUR,
	.old_cache_size_fixup = centaur_size_cache,
	.old_model_names = {},
};

constexpr cpu_vendor_ops transmeta_ops = {
	.vendor_name = "Transmeta",
	.ident = {"GenuineTMx86", "TransmetaCPU"},
	.early_init = early_init_transmeta,
	.bsp_init = nullptr,
	.init = init_transmeta,
	.identify = nullptr,
	.detect_tlb = nullptr,
	.vendor_number = X86_VENDOR_TRANSMETA,
	.old_cache_size_fixup = nullptr,
	.old_model_names = {},
};

constexpr cpu_vendor_ops umc_ops = {
	.vendor_name = "UMC",
	.ident = {"UMC UMC UMC", nullptr},
	.early_init = nullptr,
	.bsp_init = nullptr,
	.init = nullptr,
	.identify = nullptr,
	.detect_tlb = nullptr,
	.vendor_number = X86_VENDOR_UMC,
	.old_cache_size_fixup = nullptr,
	.old_model_names = {
		{4, {nullptr, "U5D", "U5S"}},
	},
};

constexpr cpu_vendor_ops zhaoxin_ops = {
	.vendor_name = "zhaoxin",
	.ident = {"  Shanghai  ", nullptr},
	.early_init = early_init_zhaoxin,
	.bsp_init = nullptr,
	.init = init_zhaoxin,
	.identify = nullptr,
	.detect_tlb = nullptr,
	.vendor_number = X86_VENDOR_ZHAOXIN,
	.old_cache_size_fixup = zhaoxin_size_cache,
	.old_model_names = {},
};

constexpr cpu_vendor_ops vortex_ops = {
	.vendor_name = "Vortex",
	.ident = {"Vortex86 SoC", nullptr},
	.early_init = nullptr,
	.bsp_init = nullptr,
	.init = nullptr,
	.identify = nullptr,
	.detect_tlb = nullptr,
	.vendor_number = X86_VENDOR_VORTEX,
	.old_cache_size_fixup = nullptr,
	.old_model_names = {
		{5, {nullptr, nullptr, "Vortex86DX", nullptr, nullptr, nullptr, nullptr, nullptr, "Vortex86MX"}},
		{6, {"Vortex86EX"}},
	},
};
} // namespace

const struct cpu_vendor_ops *const registered_vendor_ops[] = {
	&intel_ops, &amd_ops, &hygon_ops, &nsc_ops, &cyrix_ops, &centaur_ops,
	&transmeta_ops, &umc_ops, &zhaoxin_ops, &vortex_ops, nullptr,
};
