// Compaction as the page allocator's free path sees it: a run record and
// the capture record through which a run catches the block it frees up.
#pragma once

struct zone;
struct page;
struct task_struct;

// One compaction run: the zone it works on and the order and mobility type
// of the request it serves.
struct compact_control {
	struct zone *zone;
	unsigned int order;
	int migratetype;
};

// Published in the task for the length of one run: a block of the run's
// order freed in its zone is handed here instead of to the free lists.
struct capture_control {
	struct compact_control *cc;
	struct page *page;
};

// The task's capture record, or null.
struct capture_control *task_capture_control(const struct task_struct *p);
