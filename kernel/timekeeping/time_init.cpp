// Start-up steps of the time code that run at an initcall level.
#include <kavro/clocksource.h>
#include <kavro/timekeeping.h>

void time_fs_initcalls(void)
{
	init_acpi_pm_clocksource();
	clocksource_done_booting();
}
