// The five scheduling classes, in one array in priority order, so that
// comparing two classes' addresses compares their priorities.
#include "sched.h"

#define CLASS_OPS(c)                                                                                       \
	void enqueue_task_##c(struct rq *rq, struct task_struct *p, int flags);                              \
	bool dequeue_task_##c(struct rq *rq, struct task_struct *p, int flags);                              \
	void yield_task_##c(struct rq *rq);                                                                  \
	void wakeup_preempt_##c(struct rq *rq, struct task_struct *p, int flags);                            \
	int balance_##c(struct rq *rq, struct task_struct *prev, struct rq_flags *rf);                       \
	struct task_struct *pick_task_##c(struct rq *rq);                                                    \
	void put_prev_task_##c(struct rq *rq, struct task_struct *p, struct task_struct *next);              \
	void set_next_task_##c(struct rq *rq, struct task_struct *p, bool first);                            \
	int select_task_rq_##c(struct task_struct *p, int cpu, int flags);                                   \
	void task_tick_##c(struct rq *rq, struct task_struct *p, int queued);                                \
	void switched_to_##c(struct rq *rq, struct task_struct *p);                                          \
	void prio_changed_##c(struct rq *rq, struct task_struct *p, int oldprio);                            \
	void update_curr_##c(struct rq *rq);
CLASS_OPS(stop)
CLASS_OPS(dl)
CLASS_OPS(rt)
CLASS_OPS(fair)
CLASS_OPS(idle)

bool yield_to_task_fair(struct rq *rq, struct task_struct *p);
void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int wake_flags);
struct task_struct *__pick_next_task_fair(struct rq *rq, struct task_struct *prev);
void migrate_task_rq_fair(struct task_struct *p, int new_cpu);
void set_cpus_allowed_fair(struct task_struct *p, struct affinity_context *ctx);
void rq_online_fair(struct rq *rq);
void rq_offline_fair(struct rq *rq);
void task_fork_fair(struct task_struct *p);
void task_dead_fair(struct task_struct *p);
void switched_from_fair(struct rq *rq, struct task_struct *p);
unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task);
unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task);

const struct scheduling_class sched_classes[5] = {
	{
		.enqueue_task = enqueue_task_stop,
		.dequeue_task = dequeue_task_stop,
		.yield_task = yield_task_stop,
		.wakeup_preempt = wakeup_preempt_stop,
		.balance = balance_stop,
		.pick_task = pick_task_stop,
		.put_prev_task = put_prev_task_stop,
		.set_next_task = set_next_task_stop,
		.select_task_rq = select_task_rq_stop,
		.set_cpus_allowed = set_cpus_allowed_common,
		.task_tick = task_tick_stop,
		.switched_to = switched_to_stop,
		.prio_changed = prio_changed_stop,
		.update_curr = update_curr_stop,
	},
	{
		.enqueue_task = enqueue_task_dl,
		.dequeue_task = dequeue_task_dl,
		.yield_task = yield_task_dl,
		.wakeup_preempt = wakeup_preempt_dl,
		.balance = balance_dl,
		.pick_task = pick_task_dl,
		.put_prev_task = put_prev_task_dl,
		.set_next_task = set_next_task_dl,
		.select_task_rq = select_task_rq_dl,
		.set_cpus_allowed = set_cpus_allowed_common,
		.task_tick = task_tick_dl,
		.switched_to = switched_to_dl,
		.prio_changed = prio_changed_dl,
		.update_curr = update_curr_dl,
	},
	{
		.enqueue_task = enqueue_task_rt,
		.dequeue_task = dequeue_task_rt,
		.yield_task = yield_task_rt,
		.wakeup_preempt = wakeup_preempt_rt,
		.balance = balance_rt,
		.pick_task = pick_task_rt,
		.put_prev_task = put_prev_task_rt,
		.set_next_task = set_next_task_rt,
		.select_task_rq = select_task_rq_rt,
		.set_cpus_allowed = set_cpus_allowed_common,
		.task_tick = task_tick_rt,
		.switched_to = switched_to_rt,
		.prio_changed = prio_changed_rt,
		.get_rr_interval = get_rr_interval_rt,
		.update_curr = update_curr_rt,
	},
	{
		.enqueue_task = enqueue_task_fair,
		.dequeue_task = dequeue_task_fair,
		.yield_task = yield_task_fair,
		.yield_to_task = yield_to_task_fair,
		.wakeup_preempt = check_preempt_wakeup_fair,
		.balance = balance_fair,
		.pick_task = pick_task_fair,
		.pick_next_task = __pick_next_task_fair,
		.put_prev_task = put_prev_task_fair,
		.set_next_task = set_next_task_fair,
		.select_task_rq = select_task_rq_fair,
		.migrate_task_rq = migrate_task_rq_fair,
		.set_cpus_allowed = set_cpus_allowed_fair,
		.rq_online = rq_online_fair,
		.rq_offline = rq_offline_fair,
		.task_tick = task_tick_fair,
		.task_fork = task_fork_fair,
		.task_dead = task_dead_fair,
		.switched_from = switched_from_fair,
		.switched_to = switched_to_fair,
		.reweight_task = reweight_task_fair,
		.prio_changed = prio_changed_fair,
		.get_rr_interval = get_rr_interval_fair,
		.update_curr = update_curr_fair,
	},
	{
		.dequeue_task = dequeue_task_idle,
		.wakeup_preempt = wakeup_preempt_idle,
		.balance = balance_idle,
		.pick_task = pick_task_idle,
		.put_prev_task = put_prev_task_idle,
		.set_next_task = set_next_task_idle,
		.select_task_rq = select_task_rq_idle,
		.set_cpus_allowed = set_cpus_allowed_common,
		.task_tick = task_tick_idle,
		.switched_to = switched_to_idle,
		.prio_changed = prio_changed_idle,
		.update_curr = update_curr_idle,
	},
};
