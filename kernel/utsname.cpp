// The initial name space of the system's names: "Kavro", no host or domain
// name yet, and the release and version of this build.
#include <kavro/utsname.h>
#include <kavro/version.h>

struct uts_namespace init_uts_ns = {
	{
		"Kavro",
		"(none)",
		KAVRO_RELEASE,
		"#1 " KAVRO_BUILD_DATE,
		"i386",
		"(none)",
	},
};
