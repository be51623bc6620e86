// Allocation scopes of the current task: sections that must not recurse
// into file systems or I/O, that allocate pages which may be pinned for
// long, or that reclaim memory themselves. Each save returns the previous
// state for the matching restore, so scopes nest.
#pragma once

#include <kavro/gfp.h>
#include <kavro/mm.h>
#include <kavro/sched.h>
#include <kavro/task_struct.h>

// The gfp mask narrowed by the current task's scopes.
inline gfp_t current_gfp_context(gfp_t flags)
{
	const unsigned int pflags = READ_ONCE(current->flags);
	if (pflags & (PF_MEMALLOC_NOIO | PF_MEMALLOC_NOFS | PF_MEMALLOC_PIN)) {
		if (pflags & PF_MEMALLOC_NOIO)
			flags &= ~(__GFP_IO | __GFP_FS);
		else if (pflags & PF_MEMALLOC_NOFS)
			flags &= ~__GFP_FS;
		if (pflags & PF_MEMALLOC_PIN)
			flags &= ~__GFP_MOVABLE;
	}
	return flags;
}

inline unsigned int memalloc_flags_save(unsigned int flags)
{
	const unsigned int old = current->flags & flags;
	current->flags |= flags;
	return old;
}
inline void memalloc_flags_restore(unsigned int flags, unsigned int old)
{
	current->flags = (current->flags & ~flags) | old;
}

inline unsigned int memalloc_noio_save() { return memalloc_flags_save(PF_MEMALLOC_NOIO); }
inline void memalloc_noio_restore(unsigned int old) { memalloc_flags_restore(PF_MEMALLOC_NOIO, old); }
inline unsigned int memalloc_nofs_save() { return memalloc_flags_save(PF_MEMALLOC_NOFS); }
inline void memalloc_nofs_restore(unsigned int old) { memalloc_flags_restore(PF_MEMALLOC_NOFS, old); }
inline unsigned int memalloc_pin_save() { return memalloc_flags_save(PF_MEMALLOC_PIN); }
inline void memalloc_pin_restore(unsigned int old) { memalloc_flags_restore(PF_MEMALLOC_PIN, old); }
// A task that reclaims memory may dip into the reserves and never
// reclaims again from inside its own allocations.
inline unsigned int memalloc_noreclaim_save() { return memalloc_flags_save(PF_MEMALLOC); }
inline void memalloc_noreclaim_restore(unsigned int old) { memalloc_flags_restore(PF_MEMALLOC, old); }

struct mm_struct;
// The task's address space with a reference taken, or null (none, or a
// kernel thread); mmput drops the reference.
struct mm_struct *get_task_mm(struct task_struct *task);
// The task's address space with a reference for a caller that may access
// it in the tracing mode given (its own always): -ESRCH without one,
// -EACCES when refused, -EINTR when killed waiting; as an error pointer.
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
// Stores the address space's dump mode (0 not dumpable, 1 by its user, 2 by
// root only); a larger value is refused with a warning.
void set_dumpable(struct mm_struct *mm, int value);
// A task leaves its address space (exit or exec): the child-tid word is
// cleared for the other users and a vfork parent is released.
void mm_release(struct task_struct *tsk, struct mm_struct *mm);

// Reading another process's memory even where it is not readable.
constexpr unsigned int FOLL_FORCE = 0x10;
// Copies len bytes at addr of the task's address space into buf (or the
// other way with FOLL_WRITE); returns the bytes moved.
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);

// mmput, mmget (a user more, for CL_SHARE_VM) and dup_mm (a copy of the
// current address space for a forked child) are the memory code's, in
// <kavro/mm.h>.
