// The initial UTS namespace: the system's names "Kavro", no host or domain
// name yet, and the release and version of this build.
#include <kavro/rwsem.h>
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
	REFCOUNT_INIT(2),
	// Its owner, the initial user namespace, is set at start-up.
	nullptr,
	nullptr,
	{nullptr, &utsns_operations, PROC_UTS_INIT_INO},
};

DECLARE_RWSEM(uts_sem);

// The processor family's name ("i386" ... "i686"); the processor set-up
// fills it in before the names are set up.
char uts_machine[65] = "i386";

