// The processor layer's view of a task: its thread record, flag words and
// stack, as the scheduler's task object holds them.
#include <kavro/errno.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/task_struct.h>
#include <x86/fpu.h>
#include <x86/segment.h>
#include <x86/thread.h>

extern "C" char init_stack[];

namespace {
// The first task's thread record, with room for the largest FPU area.
struct boot_thread_record {
	struct arch_thread thread;
	alignas(64) u8 fpu_area[4096];
} boot_thread = {.thread = {.sysenter_cs_value = __KERNEL_CS}};
} // namespace

struct task_struct *boot_task_struct() { return sched_boot_task(); }

struct arch_thread *task_thread(struct task_struct *t)
{
	if (t == sched_boot_task() || !t->arch)
		return &boot_thread.thread;
	return t->arch;
}

u32 *task_thread_flags(struct task_struct *t)
{
	static_assert(sizeof(t->thread_flags) == sizeof(u32));
	return reinterpret_cast<u32 *>(&t->thread_flags);
}

unsigned int task_pf_flags(struct task_struct *t) { return t->flags; }

unsigned long task_stack_page(struct task_struct *t)
{
	if (!t)
		t = get_current();
	return t->stack ? reinterpret_cast<unsigned long>(t->stack) : reinterpret_cast<unsigned long>(init_stack);
}

unsigned long task_saved_sp(struct task_struct *t) { return task_thread(t)->saved_sp; }

// No stack protector is built in: there is no canary to keep per task.
unsigned long task_stack_guard(struct task_struct *) { return 0; }

struct fpu *x86_task_fpu(struct task_struct *t) { return &task_thread(t)->fpu; }

namespace {
size_t thread_record_size() { return sizeof(struct arch_thread) + 64 + fpu_kernel_size; }
} // namespace

int arch_alloc_thread_record(struct task_struct *p)
{
	const size_t size = thread_record_size();
	p->arch = static_cast<struct arch_thread *>(kzalloc(size, GFP_KERNEL));
	if (!p->arch)
		return -ENOMEM;
	// SYSENTER stays usable while the task runs.
	p->arch->sysenter_cs_value = __KERNEL_CS;
	return 0;
}

void arch_free_thread_record(struct task_struct *p)
{
	kfree(p->arch);
	p->arch = nullptr;
}

// A new task starts as a copy of its parent, thread record and register
// area included; the first task's record is static and may be smaller or
// larger than a dynamic one, so only what both hold is copied. The copy's
// FPU state is set up by fpu_clone.
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	struct arch_thread *from = task_thread(src);
	memcpy(dst, src, sizeof(*dst));
	dst->arch = nullptr;
	if (arch_alloc_thread_record(dst))
		return -ENOMEM;
	size_t size = thread_record_size();
	if (from == &boot_thread.thread && size > sizeof(boot_thread))
		size = sizeof(boot_thread);
	memcpy(dst->arch, from, size);
	dst->arch->fpu.active_state = nullptr;
	return 0;
}
