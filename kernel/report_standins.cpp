// Services that warnings, oopses and stack dumps call, for as long as their
// own subsystems are not built. Each is weak so that the real one replaces
// it without further change.
#include <kavro/bug.h>
#include <kavro/context_tracking.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/extable.h>
#include <kavro/kallsyms.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/task_struct.h>
#include <x86/page.h>
#include <x86/processor.h>
#include <x86/ptrace.h>
#include <x86/setup.h>
#include <x86/unwind.h>

extern "C" char _sinittext[], _einittext[];

namespace {
constexpr unsigned long THREAD_SIZE = 8192;


} // namespace

// Stand-in until processors are brought up: the boot processor is the only one.
__weak int raw_smp_processor_id() { return static_cast<int>(smp_processor_id()); }

// Stand-in until work queues and stop-machine exist: no task is a worker.
__weak void print_worker_info(const char *, struct task_struct *) {}

// Stand-in until modules can be loaded: none to list, none to search.
__weak void print_modules() {}
__weak const struct exception_table_entry *search_module_extables(unsigned long) { return nullptr; }
// Stand-in until crash kernels can be loaded.
__weak bool kexec_crash_loaded() { return false; }

// Stand-in until the warning code of the panic machinery exists: the
// report, the register or stack dump and the taint; no panic_on_warn yet.

// Stand-in until the fault fix-up code exists: the common handler types;
// any other leaves the fault unhandled.
