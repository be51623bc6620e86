// Sleepable RCU domains. Readers touch only per-CPU counters; a grace
// period scans the idle index, flips, and waits for the old index to drain.
// Callbacks are queued on the boot processor's segmented list (a small
// domain) and invoked from the "rcu_gp" work queue.
#include <kavro/bug.h>
#include <kavro/container_of.h>
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include <kavro/rcu_seq.h>
#include <kavro/slab.h>
#include <kavro/srcu.h>
#include "rcu_services.h"
#include "tree.h"

unsigned long exp_holdoff = 25000;
unsigned long counter_wrap_check = 0x3fffffff;
int convert_to_big = 3;
int big_cpu_lim = 128;
int small_contention_lim = 100;
unsigned long srcu_retry_check_delay = 5;
unsigned long srcu_max_nodelay_phase = 1000;
unsigned long srcu_max_nodelay = 1000;

namespace {
constexpr unsigned long SRCU_STATE_IDLE = 0;
constexpr unsigned long SRCU_STATE_SCAN1 = 1;
constexpr unsigned long SRCU_STATE_SCAN2 = 2;
constexpr unsigned long SRCU_MAX_INTERVAL = 10;
constexpr unsigned long SRCU_DEFAULT_MAX_NODELAY = 1000;
constexpr int SRCU_SIZING_AUTO = 3;
constexpr int SRCU_SIZING_CONTEND = 0x10;

bool srcu_init_done;
struct srcu_struct *srcu_boot_list;
DEFINE_SPINLOCK(srcu_boot_lock);

const char *const srcu_size_state_names[] = {
	"SRCU_SIZE_SMALL",     "SRCU_SIZE_ALLOC",     "SRCU_SIZE_WAIT_BARRIER", "SRCU_SIZE_WAIT_CALL",
	"SRCU_SIZE_WAIT_CBS1", "SRCU_SIZE_WAIT_CBS2", "SRCU_SIZE_WAIT_CBS3",   "SRCU_SIZE_WAIT_CBS4",
	"SRCU_SIZE_BIG",
};

// The processor whose queue a small domain uses.
constexpr int srcu_boot_cpu = 0;

void srcu_invoke_callbacks(struct work_item *work);
void process_srcu(struct work_item *work);

void srcu_queue_gp_work(struct srcu_struct *ssp)
{
	queue_work_on(WORK_CPU_UNBOUND, rcu_gp_wq ? rcu_gp_wq : system_percpu_wq, &ssp->srcu_sup->work);
}

// Takes a lock, counting failed first tries while the domain is small.
void spin_lock_irqsave_check_contention(struct srcu_struct *ssp, spinlock_word *lock, unsigned long *flags)
{
	*flags = native_save_fl();
	local_irq_disable();
	if (_raw_spin_trylock(lock))
		return;
	_raw_spin_lock(lock);
	struct srcu_usage *sup = ssp->srcu_sup;
	if (!(convert_to_big & SRCU_SIZING_CONTEND) || sup->srcu_size_state)
		return;
	if (sup->srcu_size_jiffies != jiffies) {
		sup->srcu_size_jiffies = jiffies;
		sup->srcu_n_lock_retries = 0;
	}
	if (++sup->srcu_n_lock_retries <= static_cast<unsigned long>(small_contention_lim))
		return;
	// Worth a tree: it is built at the end of the next grace period.
	WRITE_ONCE(sup->srcu_size_state, SRCU_SIZE_ALLOC);
}

// A node's have-callbacks slot still holds its initial, invalid value.
constexpr unsigned long SRCU_SNP_INIT_SEQ = 0x2;
bool srcu_invl_snp_seq(unsigned long s) { return s == SRCU_SNP_INIT_SEQ; }

// Builds the combining tree with RCU's geometry; false if out of memory.
bool init_srcu_struct_nodes(struct srcu_struct *ssp, gfp_t gfp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	struct srcu_tree_node *snp;

	rcu_init_geometry();
	sup->node = static_cast<struct srcu_tree_node *>(kzalloc(rcu_num_nodes * sizeof(*sup->node), gfp));
	if (!sup->node)
		return false;
	for (int i = 0; i < rcu_num_nodes; i++) {
		snp = &sup->node[i];
		spin_lock_init(&snp->lock);
		for (int j = 0; j < 4; j++) {
			snp->srcu_have_cbs[j] = SRCU_SNP_INIT_SEQ;
			snp->srcu_data_have_cbs[j] = 0;
		}
		snp->srcu_gp_seq_needed_exp = SRCU_SNP_INIT_SEQ;
		snp->grplo = -1;
		snp->grphi = -1;
		snp->srcu_parent = nullptr; // one level
	}
	snp = &sup->node[0];
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct srcu_data *sdp = &ssp->sda[cpu];
		if (snp->grplo < 0)
			snp->grplo = cpu;
		snp->grphi = cpu;
		sdp->mynode = snp;
		sdp->grpmask = 1UL << (cpu - snp->grplo);
	}
	smp_store_release(&sup->srcu_size_state, SRCU_SIZE_WAIT_BARRIER);
	return true;
}

void unlock_irqrestore(spinlock_word *lock, unsigned long flags) { _raw_spin_unlock_irqrestore(lock, flags); }

int init_srcu_struct_fields(struct srcu_struct *ssp, bool is_static)
{
	if (!is_static) {
		ssp->srcu_sup = static_cast<struct srcu_usage *>(kzalloc(sizeof(*ssp->srcu_sup), GFP_KERNEL));
		if (!ssp->srcu_sup)
			return -ENOMEM;
	}
	struct srcu_usage *sup = ssp->srcu_sup;
	sup->srcu_size_state = SRCU_SIZE_SMALL;
	mutex_init(&sup->srcu_cb_mutex);
	mutex_init(&sup->srcu_gp_mutex);
	spin_lock_init(&sup->lock);
	ssp->srcu_idx = 0;
	sup->srcu_gp_seq = SRCU_GP_SEQ_INITIAL_VAL;
	sup->srcu_barrier_seq = 0;
	mutex_init(&sup->srcu_barrier_mutex);
	atomic_set(&sup->srcu_barrier_cpu_cnt, 0);
	init_completion(&sup->srcu_barrier_completion);
	INIT_WORK(&sup->work, process_srcu);
	sup->sda_is_static = is_static;
	if (!is_static) {
		ssp->sda = static_cast<struct srcu_data *>(kzalloc(NR_CPUS * sizeof(struct srcu_data), GFP_KERNEL));
		if (!ssp->sda) {
			kfree(sup);
			ssp->srcu_sup = nullptr;
			return -ENOMEM;
		}
	}
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct srcu_data *sdp = &ssp->sda[cpu];
		spin_lock_init(&sdp->lock);
		rcu_segcblist_init(&sdp->srcu_cblist);
		sdp->srcu_cblist_invoking = false;
		sdp->srcu_gp_seq_needed = SRCU_GP_SEQ_INITIAL_VAL;
		sdp->srcu_gp_seq_needed_exp = SRCU_GP_SEQ_INITIAL_VAL;
		INIT_WORK(&sdp->work, srcu_invoke_callbacks);
		sdp->cpu = cpu;
		sdp->ssp = ssp;
	}
	sup->srcu_ssp = ssp;
	sup->srcu_gp_seq_needed_exp = SRCU_GP_SEQ_INITIAL_VAL;
	sup->srcu_last_gp_end = ktime_get_mono_fast_ns();
	if ((convert_to_big & ~SRCU_SIZING_CONTEND) == 1) {
		if (!init_srcu_struct_nodes(ssp, is_static ? GFP_ATOMIC : GFP_KERNEL)) {
			if (!is_static) {
				kfree(ssp->sda);
				ssp->sda = nullptr;
				kfree(sup);
				ssp->srcu_sup = nullptr;
			}
			return -ENOMEM;
		}
		WRITE_ONCE(sup->srcu_size_state, SRCU_SIZE_BIG);
	}
	smp_store_release(&sup->srcu_gp_seq_needed, SRCU_GP_SEQ_INITIAL_VAL); // initialised
	return 0;
}

// A static domain initialises itself at first use.
void check_init_srcu_struct(struct srcu_struct *ssp)
{
	unsigned long flags;

	if (!rcu_seq_state(smp_load_acquire(&ssp->srcu_sup->srcu_gp_seq_needed)))
		return;
	flags = _raw_spin_lock_irqsave(&ssp->srcu_sup->lock);
	if (!rcu_seq_state(ssp->srcu_sup->srcu_gp_seq_needed)) {
		_raw_spin_unlock_irqrestore(&ssp->srcu_sup->lock, flags);
		return;
	}
	init_srcu_struct_fields(ssp, true);
	_raw_spin_unlock_irqrestore(&ssp->srcu_sup->lock, flags);
}

unsigned long srcu_readers_lock_idx(struct srcu_struct *ssp, int idx)
{
	unsigned long sum = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			sum += __atomic_load_n(&ssp->sda[cpu].srcu_lock_count[idx], __ATOMIC_RELAXED);
	return sum;
}

unsigned long srcu_readers_unlock_idx(struct srcu_struct *ssp, int idx)
{
	unsigned long sum = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			sum += __atomic_load_n(&ssp->sda[cpu].srcu_unlock_count[idx], __ATOMIC_RELAXED);
	return sum;
}

bool srcu_readers_active_idx_check(struct srcu_struct *ssp, int idx)
{
	unsigned long unlocks = srcu_readers_unlock_idx(ssp, idx);
	smp_mb(); // unlocks before locks: a reader counted once is seen whole
	return srcu_readers_lock_idx(ssp, idx) == unlocks;
}

bool srcu_readers_active(struct srcu_struct *ssp)
{
	unsigned long sum = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct srcu_data *sdp = &ssp->sda[cpu];
		sum += READ_ONCE(sdp->srcu_lock_count[0]) + READ_ONCE(sdp->srcu_lock_count[1]);
		sum -= READ_ONCE(sdp->srcu_unlock_count[0]) + READ_ONCE(sdp->srcu_unlock_count[1]);
	}
	return sum;
}

bool srcu_gp_is_expedited(struct srcu_struct *ssp)
{
	return ULONG_CMP_LT(READ_ONCE(ssp->srcu_sup->srcu_gp_seq), READ_ONCE(ssp->srcu_sup->srcu_gp_seq_needed_exp));
}

unsigned long srcu_get_delay(struct srcu_struct *ssp)
{
	unsigned long gpstart;
	unsigned long j;
	unsigned long jbase = SRCU_MAX_INTERVAL; // ignored when expedited
	struct srcu_usage *sup = ssp->srcu_sup;

	jbase = srcu_gp_is_expedited(ssp) ? 0 : 1;
	if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq))) {
		j = jiffies - 1;
		gpstart = READ_ONCE(sup->srcu_gp_start);
		if (time_after(j, gpstart))
			jbase += j - gpstart;
		if (!jbase) {
			WRITE_ONCE(sup->srcu_n_exp_nodelay, READ_ONCE(sup->srcu_n_exp_nodelay) + 1);
			if (READ_ONCE(sup->srcu_n_exp_nodelay) > srcu_max_nodelay_phase)
				jbase = 1;
		}
	}
	return jbase > SRCU_MAX_INTERVAL ? SRCU_MAX_INTERVAL : jbase;
}

bool try_check_zero(struct srcu_struct *ssp, int idx, int trycount)
{
	unsigned long curdelay = srcu_get_delay(ssp);

	if (!curdelay)
		trycount++;
	for (;;) {
		if (srcu_readers_active_idx_check(ssp, idx))
			return true;
		if (--trycount + !srcu_get_delay(ssp) <= 0)
			return false;
		udelay(srcu_retry_check_delay);
	}
}

void srcu_flip(struct srcu_struct *ssp)
{
	smp_mb();
	WRITE_ONCE(ssp->srcu_idx, ssp->srcu_idx + 1);
	smp_mb();
}

// Domain lock held.
void srcu_gp_start(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;

	WARN_ON_ONCE(ULONG_CMP_GE(sup->srcu_gp_seq, sup->srcu_gp_seq_needed));
	WRITE_ONCE(sup->srcu_gp_start, jiffies);
	WRITE_ONCE(sup->srcu_n_exp_nodelay, 0);
	smp_mb();
	rcu_seq_start(&sup->srcu_gp_seq);
	WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq) != SRCU_STATE_SCAN1);
}

void srcu_schedule_cbs_sdp(struct srcu_data *sdp, unsigned long delay)
{
	(void)delay; // no delayed work yet: the invocation is queued at once
	queue_work_on(sdp->cpu, rcu_gp_wq ? rcu_gp_wq : system_percpu_wq, &sdp->work);
}

void srcu_gp_end(struct srcu_struct *ssp)
{
	unsigned long cbdelay = 1;
	unsigned long gpseq;
	int ss_state;
	unsigned long flags;
	struct srcu_usage *sup = ssp->srcu_sup;

	mutex_lock(&sup->srcu_cb_mutex);
	flags = _raw_spin_lock_irqsave(&sup->lock);
	WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq) != SRCU_STATE_SCAN2);
	if (ULONG_CMP_LT(sup->srcu_gp_seq, sup->srcu_gp_seq_needed_exp))
		cbdelay = 0;
	WRITE_ONCE(sup->srcu_last_gp_end, ktime_get_mono_fast_ns());
	rcu_seq_end(&sup->srcu_gp_seq);
	gpseq = rcu_seq_current(&sup->srcu_gp_seq);
	if (ULONG_CMP_LT(sup->srcu_gp_seq_needed_exp, gpseq))
		WRITE_ONCE(sup->srcu_gp_seq_needed_exp, gpseq);
	_raw_spin_unlock_irqrestore(&sup->lock, flags);
	mutex_unlock(&sup->srcu_gp_mutex);

	ss_state = smp_load_acquire(&sup->srcu_size_state);
	if (ss_state < SRCU_SIZE_WAIT_BARRIER) {
		srcu_schedule_cbs_sdp(&ssp->sda[srcu_boot_cpu], cbdelay);
	} else {
		int idx = static_cast<int>(rcu_seq_ctr(gpseq) % 4);
		for (int i = 0; i < rcu_num_nodes; i++) {
			struct srcu_tree_node *snp = &sup->node[i];
			flags = _raw_spin_lock_irqsave(&snp->lock);
			bool cbs = ss_state < SRCU_SIZE_BIG || snp->srcu_have_cbs[idx] == gpseq;
			snp->srcu_have_cbs[idx] = gpseq;
			rcu_seq_set_state(&snp->srcu_have_cbs[idx], 1);
			unsigned long sgsne = snp->srcu_gp_seq_needed_exp;
			if (srcu_invl_snp_seq(sgsne) || ULONG_CMP_LT(sgsne, gpseq))
				WRITE_ONCE(snp->srcu_gp_seq_needed_exp, gpseq);
			unsigned long mask = ss_state < SRCU_SIZE_BIG ? ~0UL : snp->srcu_data_have_cbs[idx];
			snp->srcu_data_have_cbs[idx] = 0;
			_raw_spin_unlock_irqrestore(&snp->lock, flags);
			if (cbs)
				for (int cpu = snp->grplo; cpu <= snp->grphi; cpu++)
					if (cpu_possible(cpu) && (mask & (1UL << (cpu - snp->grplo))))
						srcu_schedule_cbs_sdp(&ssp->sda[cpu], cbdelay);
		}
	}

	if (!(gpseq & counter_wrap_check))
		for (int cpu = 0; cpu < NR_CPUS; cpu++) {
			if (!cpu_possible(cpu))
				continue;
			struct srcu_data *sdp = &ssp->sda[cpu];
			flags = _raw_spin_lock_irqsave(&sdp->lock);
			if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed + 100))
				sdp->srcu_gp_seq_needed = gpseq;
			if (ULONG_CMP_GE(gpseq, sdp->srcu_gp_seq_needed_exp + 100))
				sdp->srcu_gp_seq_needed_exp = gpseq;
			_raw_spin_unlock_irqrestore(&sdp->lock, flags);
		}

	mutex_unlock(&sup->srcu_cb_mutex);

	flags = _raw_spin_lock_irqsave(&sup->lock);
	gpseq = rcu_seq_current(&sup->srcu_gp_seq);
	if (!rcu_seq_state(gpseq) && ULONG_CMP_LT(gpseq, sup->srcu_gp_seq_needed)) {
		srcu_gp_start(ssp);
		_raw_spin_unlock_irqrestore(&sup->lock, flags);
		srcu_queue_gp_work(ssp);
	} else {
		_raw_spin_unlock_irqrestore(&sup->lock, flags);
	}

	// Growing: the tree is built now, then one step per grace period.
	if (ss_state != SRCU_SIZE_SMALL && ss_state != SRCU_SIZE_BIG) {
		if (ss_state == SRCU_SIZE_ALLOC)
			init_srcu_struct_nodes(ssp, GFP_KERNEL);
		else
			smp_store_release(&sup->srcu_size_state, ss_state + 1);
	}
}

void srcu_advance_state(struct srcu_struct *ssp)
{
	int idx;
	unsigned long flags;
	struct srcu_usage *sup = ssp->srcu_sup;

	mutex_lock(&sup->srcu_gp_mutex);
	idx = static_cast<int>(rcu_seq_state(smp_load_acquire(&sup->srcu_gp_seq)));
	if (idx == SRCU_STATE_IDLE) {
		flags = _raw_spin_lock_irqsave(&sup->lock);
		if (ULONG_CMP_GE(sup->srcu_gp_seq, sup->srcu_gp_seq_needed)) {
			WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq));
			_raw_spin_unlock_irqrestore(&sup->lock, flags);
			mutex_unlock(&sup->srcu_gp_mutex);
			return;
		}
		idx = static_cast<int>(rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)));
		if (idx == SRCU_STATE_IDLE)
			srcu_gp_start(ssp);
		_raw_spin_unlock_irqrestore(&sup->lock, flags);
		if (idx != SRCU_STATE_IDLE) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return; // someone else started the grace period
		}
	}

	if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) == SRCU_STATE_SCAN1) {
		idx = 1 ^ (ssp->srcu_idx & 1);
		if (!try_check_zero(ssp, idx, 1)) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return; // readers of the previous flip remain
		}
		srcu_flip(ssp);
		flags = _raw_spin_lock_irqsave(&sup->lock);
		rcu_seq_set_state(&sup->srcu_gp_seq, SRCU_STATE_SCAN2);
		WRITE_ONCE(sup->srcu_n_exp_nodelay, 0);
		_raw_spin_unlock_irqrestore(&sup->lock, flags);
	}

	if (rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) == SRCU_STATE_SCAN2) {
		idx = 1 ^ (ssp->srcu_idx & 1);
		if (!try_check_zero(ssp, idx, 2)) {
			mutex_unlock(&sup->srcu_gp_mutex);
			return; // readers of the old index remain
		}
		WRITE_ONCE(sup->srcu_n_exp_nodelay, 0);
		srcu_gp_end(ssp); // releases srcu_gp_mutex
	}
}

void srcu_reschedule(struct srcu_struct *ssp, unsigned long delay)
{
	bool pushgp = true;
	unsigned long flags;
	struct srcu_usage *sup = ssp->srcu_sup;

	(void)delay; // no delayed work yet: requeued at once
	flags = _raw_spin_lock_irqsave(&sup->lock);
	if (ULONG_CMP_GE(sup->srcu_gp_seq, sup->srcu_gp_seq_needed)) {
		if (!WARN_ON_ONCE(rcu_seq_state(sup->srcu_gp_seq)))
			pushgp = false;
	} else if (!rcu_seq_state(sup->srcu_gp_seq)) {
		srcu_gp_start(ssp);
	}
	_raw_spin_unlock_irqrestore(&sup->lock, flags);
	if (pushgp)
		srcu_queue_gp_work(ssp);
}

void process_srcu(struct work_item *work)
{
	unsigned long curdelay;
	unsigned long j;
	struct srcu_usage *sup = container_of(work, struct srcu_usage, work);
	struct srcu_struct *ssp = sup->srcu_ssp;

	srcu_advance_state(ssp);
	curdelay = srcu_get_delay(ssp);
	if (curdelay) {
		WRITE_ONCE(sup->reschedule_count, 0);
	} else {
		j = jiffies;
		if (READ_ONCE(sup->reschedule_jiffies) == j) {
			WRITE_ONCE(sup->reschedule_count, READ_ONCE(sup->reschedule_count) + 1);
			if (READ_ONCE(sup->reschedule_count) > srcu_max_nodelay)
				curdelay = 1;
		} else {
			WRITE_ONCE(sup->reschedule_count, 1);
			WRITE_ONCE(sup->reschedule_jiffies, j);
		}
	}
	srcu_reschedule(ssp, curdelay);
}

void srcu_invoke_callbacks(struct work_item *work)
{
	long len;
	bool more;
	unsigned long flags;
	struct rcu_cblist ready_cbs;
	struct rcu_callback *rhp;
	struct srcu_data *sdp = container_of(work, struct srcu_data, work);
	struct srcu_struct *ssp = sdp->ssp;

	rcu_cblist_init(&ready_cbs);
	flags = _raw_spin_lock_irqsave(&sdp->lock);
	WARN_ON_ONCE(!rcu_segcblist_segempty(&sdp->srcu_cblist, RCU_NEXT_TAIL));
	rcu_segcblist_advance(&sdp->srcu_cblist, rcu_seq_current(&ssp->srcu_sup->srcu_gp_seq) & ~RCU_SEQ_STATE_MASK);
	if (sdp->srcu_cblist_invoking || !rcu_segcblist_ready_cbs(&sdp->srcu_cblist)) {
		_raw_spin_unlock_irqrestore(&sdp->lock, flags);
		return;
	}
	sdp->srcu_cblist_invoking = true;
	rcu_segcblist_extract_done_cbs(&sdp->srcu_cblist, &ready_cbs);
	len = ready_cbs.len;
	_raw_spin_unlock_irqrestore(&sdp->lock, flags);

	for (rhp = rcu_cblist_dequeue(&ready_cbs); rhp; rhp = rcu_cblist_dequeue(&ready_cbs)) {
		rcu_callback_t f = rhp->func;
		if (!f) {
			pr_err("rcu: callback %p has no function\n", rhp);
			continue;
		}
		local_bh_disable();
		f(rhp);
		local_bh_enable();
	}

	flags = _raw_spin_lock_irqsave(&sdp->lock);
	rcu_segcblist_add_len(&sdp->srcu_cblist, -len);
	sdp->srcu_cblist_invoking = false;
	more = rcu_segcblist_ready_cbs(&sdp->srcu_cblist);
	_raw_spin_unlock_irqrestore(&sdp->lock, flags);
	if (more)
		srcu_schedule_cbs_sdp(sdp, 0);
}

void srcu_funnel_exp_start(struct srcu_struct *ssp, unsigned long s)
{
	unsigned long flags;
	struct srcu_usage *sup = ssp->srcu_sup;

	spin_lock_irqsave_check_contention(ssp, &sup->lock, &flags);
	if (ULONG_CMP_LT(sup->srcu_gp_seq_needed_exp, s))
		WRITE_ONCE(sup->srcu_gp_seq_needed_exp, s);
	unlock_irqrestore(&sup->lock, flags);
}

void srcu_funnel_gp_start(struct srcu_struct *ssp, struct srcu_data *sdp, unsigned long s, bool do_norm)
{
	unsigned long flags;
	struct srcu_usage *sup = ssp->srcu_sup;
	int idx = static_cast<int>(rcu_seq_ctr(s) % 4);

	if (smp_load_acquire(&sup->srcu_size_state) >= SRCU_SIZE_WAIT_BARRIER && sdp->mynode) {
		struct srcu_tree_node *snp_leaf = sdp->mynode;
		for (struct srcu_tree_node *snp = snp_leaf; snp; snp = snp->srcu_parent) {
			if (WARN_ON_ONCE(rcu_seq_done(&sup->srcu_gp_seq, s)) && snp != snp_leaf)
				return;
			spin_lock_irqsave_check_contention(ssp, &snp->lock, &flags);
			unsigned long snp_seq = snp->srcu_have_cbs[idx];
			if (!srcu_invl_snp_seq(snp_seq) && ULONG_CMP_GE(snp_seq, s)) {
				if (snp == snp_leaf && snp_seq == s)
					snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
				unlock_irqrestore(&snp->lock, flags);
				if (snp == snp_leaf && snp_seq != s) {
					srcu_schedule_cbs_sdp(sdp, do_norm ? 1 : 0); // already ended
					return;
				}
				if (!do_norm)
					srcu_funnel_exp_start(ssp, s);
				return;
			}
			snp->srcu_have_cbs[idx] = s;
			if (snp == snp_leaf)
				snp->srcu_data_have_cbs[idx] |= sdp->grpmask;
			unsigned long sgsne = snp->srcu_gp_seq_needed_exp;
			if (!do_norm && (srcu_invl_snp_seq(sgsne) || ULONG_CMP_LT(sgsne, s)))
				WRITE_ONCE(snp->srcu_gp_seq_needed_exp, s);
			unlock_irqrestore(&snp->lock, flags);
		}
	}

	spin_lock_irqsave_check_contention(ssp, &sup->lock, &flags);
	if (ULONG_CMP_LT(sup->srcu_gp_seq_needed, s))
		smp_store_release(&sup->srcu_gp_seq_needed, s);
	if (!do_norm && ULONG_CMP_LT(sup->srcu_gp_seq_needed_exp, s))
		WRITE_ONCE(sup->srcu_gp_seq_needed_exp, s);
	if (!WARN_ON_ONCE(rcu_seq_done(&sup->srcu_gp_seq, s)) && rcu_seq_state(sup->srcu_gp_seq) == SRCU_STATE_IDLE) {
		srcu_gp_start(ssp);
		if (READ_ONCE(srcu_init_done)) {
			unlock_irqrestore(&sup->lock, flags);
			srcu_queue_gp_work(ssp);
			return;
		}
		// Before srcu_init: the grace period is driven once it runs.
		unsigned long bflags = _raw_spin_lock_irqsave(&srcu_boot_lock);
		if (!sup->on_boot_list) {
			sup->on_boot_list = true;
			sup->boot_next = srcu_boot_list;
			srcu_boot_list = ssp;
		}
		_raw_spin_unlock_irqrestore(&srcu_boot_lock, bflags);
	}
	unlock_irqrestore(&sup->lock, flags);
}

unsigned long srcu_gp_start_if_needed(struct srcu_struct *ssp, struct rcu_callback *rhp, bool do_norm)
{
	unsigned long flags;
	int idx;
	bool needexp = false;
	bool needgp = false;
	unsigned long s;
	struct srcu_data *sdp;

	check_init_srcu_struct(ssp);
	idx = __srcu_read_lock(ssp);
	if (smp_load_acquire(&ssp->srcu_sup->srcu_size_state) < SRCU_SIZE_WAIT_CALL)
		sdp = &ssp->sda[srcu_boot_cpu];
	else
		sdp = &ssp->sda[smp_processor_id()];
	spin_lock_irqsave_check_contention(ssp, &sdp->lock, &flags);
	if (rhp)
		rcu_segcblist_enqueue(&sdp->srcu_cblist, rhp);
	s = rcu_seq_snap(&ssp->srcu_sup->srcu_gp_seq);
	if (rhp) {
		rcu_segcblist_advance(&sdp->srcu_cblist,
				      rcu_seq_current(&ssp->srcu_sup->srcu_gp_seq) & ~RCU_SEQ_STATE_MASK);
		WARN_ON_ONCE(!rcu_segcblist_accelerate(&sdp->srcu_cblist, s) && rcu_segcblist_pend_cbs(&sdp->srcu_cblist) &&
			     !rcu_segcblist_segempty(&sdp->srcu_cblist, RCU_NEXT_TAIL));
	}
	if (ULONG_CMP_LT(sdp->srcu_gp_seq_needed, s)) {
		sdp->srcu_gp_seq_needed = s;
		needgp = true;
	}
	if (!do_norm && ULONG_CMP_LT(sdp->srcu_gp_seq_needed_exp, s)) {
		sdp->srcu_gp_seq_needed_exp = s;
		needexp = true;
	}
	unlock_irqrestore(&sdp->lock, flags);

	if (needgp) {
		srcu_funnel_gp_start(ssp, sdp, s, do_norm);
	} else if (needexp) {
		srcu_funnel_exp_start(ssp, s);
	} else if (rcu_seq_done(&ssp->srcu_sup->srcu_gp_seq, s)) {
		// Already past: the callbacks just need invoking.
		srcu_schedule_cbs_sdp(sdp, do_norm ? 1 : 0);
	}
	__srcu_read_unlock(ssp, idx);
	return s;
}

void __call_srcu(struct srcu_struct *ssp, struct rcu_callback *rhp, rcu_callback_t func, bool do_norm)
{
	if (WARN_ON_ONCE(reinterpret_cast<unsigned long>(rhp) & 0x3)) {
		// Misaligned records cannot be queued safely: leak them.
		return;
	}
	rhp->func = func;
	rhp->next = nullptr;
	(void)srcu_gp_start_if_needed(ssp, rhp, do_norm);
}

// The domain looks idle: no callbacks queued here, outside the hold-off
// after the last grace period, and no grace period wanted.
bool srcu_might_be_idle(struct srcu_struct *ssp)
{
	unsigned long curseq;
	unsigned long flags;
	struct srcu_data *sdp = &ssp->sda[srcu_boot_cpu];
	unsigned long tlast;
	struct srcu_usage *sup = ssp->srcu_sup;

	check_init_srcu_struct(ssp);
	flags = rcu_irq_save();
	if (rcu_segcblist_pend_cbs(&sdp->srcu_cblist)) {
		rcu_irq_restore(flags);
		return false;
	}
	rcu_irq_restore(flags);

	tlast = static_cast<unsigned long>(READ_ONCE(sup->srcu_last_gp_end));
	if (exp_holdoff == 0 ||
	    ULONG_CMP_LT(static_cast<unsigned long>(ktime_get_mono_fast_ns()), tlast + exp_holdoff))
		return false;
	curseq = rcu_seq_current(&sup->srcu_gp_seq);
	smp_mb();
	if (ULONG_CMP_LT(curseq, READ_ONCE(sup->srcu_gp_seq_needed)))
		return false;
	smp_mb();
	if (curseq != rcu_seq_current(&sup->srcu_gp_seq))
		return false;
	return true;
}

void __synchronize_srcu(struct srcu_struct *ssp, bool do_norm)
{
	struct rcu_waiter rcu;

	if (rcu_scheduler_active == RCU_SCHEDULER_INACTIVE)
		return; // one task, no scheduler: no reader can be asleep
	check_init_srcu_struct(ssp);
	init_completion(&rcu.completion);
	__call_srcu(ssp, &rcu.head, wakeme_after_rcu, do_norm);
	// Without RCU's kthreads the work queue may not run by itself yet:
	// drive the grace period and invocation from here.
	if (rcu_gp_inline_ok())
		while (!READ_ONCE(rcu.completion.done)) {
			flush_work(&ssp->srcu_sup->work);
			for (int cpu = 0; cpu < NR_CPUS; cpu++)
				if (cpu_possible(cpu))
					flush_work(&ssp->sda[cpu].work);
			cond_resched(); // a sleeping reader must get to run
		}
	wait_for_completion(&rcu.completion);
	smp_mb();
}

void srcu_barrier_cb(struct rcu_callback *rhp)
{
	struct srcu_data *sdp = container_of(rhp, struct srcu_data, srcu_barrier_head);
	struct srcu_struct *ssp = sdp->ssp;

	if (atomic_dec_and_test(&ssp->srcu_sup->srcu_barrier_cpu_cnt))
		complete(&ssp->srcu_sup->srcu_barrier_completion);
}
} // namespace

int init_srcu_struct(struct srcu_struct *ssp)
{
	ssp->sda = nullptr;
	ssp->srcu_sup = nullptr;
	return init_srcu_struct_fields(ssp, false);
}

int __srcu_read_lock(struct srcu_struct *ssp)
{
	int idx = READ_ONCE(ssp->srcu_idx) & 0x1;

	__atomic_fetch_add(&ssp->sda[smp_processor_id()].srcu_lock_count[idx], 1, __ATOMIC_RELAXED);
	smp_mb(); // the lock count before the critical section
	return idx;
}

void __srcu_read_unlock(struct srcu_struct *ssp, int idx)
{
	smp_mb(); // the critical section before the unlock count
	__atomic_fetch_add(&ssp->sda[smp_processor_id()].srcu_unlock_count[idx], 1, __ATOMIC_RELAXED);
}

void call_srcu(struct srcu_struct *ssp, struct rcu_callback *rhp, rcu_callback_t func)
{
	__call_srcu(ssp, rhp, func, true);
}

void synchronize_srcu_expedited(struct srcu_struct *ssp) { __synchronize_srcu(ssp, rcu_gp_is_normal()); }

void synchronize_srcu(struct srcu_struct *ssp)
{
	if (srcu_might_be_idle(ssp) || rcu_gp_is_expedited())
		synchronize_srcu_expedited(ssp);
	else
		__synchronize_srcu(ssp, true);
}

unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp)
{
	check_init_srcu_struct(ssp);
	smp_mb();
	return rcu_seq_snap(&ssp->srcu_sup->srcu_gp_seq);
}

unsigned long start_poll_synchronize_srcu(struct srcu_struct *ssp)
{
	return srcu_gp_start_if_needed(ssp, nullptr, true);
}

bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie)
{
	if (cookie != RCU_GET_STATE_COMPLETED && !rcu_seq_done(&ssp->srcu_sup->srcu_gp_seq, cookie))
		return false;
	smp_mb();
	return true;
}

void srcu_barrier(struct srcu_struct *ssp)
{
	int idx;
	unsigned long flags;
	unsigned long s;

	check_init_srcu_struct(ssp);
	struct srcu_usage *sup = ssp->srcu_sup;
	s = rcu_seq_snap(&sup->srcu_barrier_seq);
	mutex_lock(&sup->srcu_barrier_mutex);
	if (rcu_seq_done(&sup->srcu_barrier_seq, s)) {
		smp_mb();
		mutex_unlock(&sup->srcu_barrier_mutex);
		return;
	}
	rcu_seq_start(&sup->srcu_barrier_seq);
	init_completion(&sup->srcu_barrier_completion);
	atomic_set(&sup->srcu_barrier_cpu_cnt, 1);

	idx = __srcu_read_lock(ssp);
	bool small = smp_load_acquire(&sup->srcu_size_state) < SRCU_SIZE_WAIT_BARRIER;
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu) || (small && cpu != srcu_boot_cpu))
			continue;
		struct srcu_data *sdp = &ssp->sda[cpu];
		spin_lock_irqsave_check_contention(ssp, &sdp->lock, &flags);
		atomic_inc(&sup->srcu_barrier_cpu_cnt);
		sdp->srcu_barrier_head.func = srcu_barrier_cb;
		if (!rcu_segcblist_entrain(&sdp->srcu_cblist, &sdp->srcu_barrier_head))
			atomic_dec(&sup->srcu_barrier_cpu_cnt);
		unlock_irqrestore(&sdp->lock, flags);
	}
	__srcu_read_unlock(ssp, idx);

	if (atomic_dec_and_test(&sup->srcu_barrier_cpu_cnt))
		complete(&sup->srcu_barrier_completion);
	// Without RCU's kthreads the work queue may not run by itself yet.
	if (rcu_gp_inline_ok())
		while (!READ_ONCE(sup->srcu_barrier_completion.done)) {
			flush_work(&sup->work);
			for (int cpu = 0; cpu < NR_CPUS; cpu++)
				if (cpu_possible(cpu))
					flush_work(&ssp->sda[cpu].work);
			cond_resched(); // a sleeping reader must get to run
		}
	wait_for_completion(&sup->srcu_barrier_completion);
	rcu_seq_end(&sup->srcu_barrier_seq);
	mutex_unlock(&sup->srcu_barrier_mutex);
}

unsigned long srcu_batches_completed(struct srcu_struct *ssp) { return READ_ONCE(ssp->srcu_idx); }

void srcutorture_get_gp_data(struct srcu_struct *ssp, int *flags, unsigned long *gp_seq)
{
	*flags = 0;
	*gp_seq = rcu_seq_current(&ssp->srcu_sup->srcu_gp_seq);
}

void srcu_torture_stats_print(struct srcu_struct *ssp, const char *tt, const char *tf)
{
	int ss_state = READ_ONCE(ssp->srcu_sup->srcu_size_state);
	int ss_state_idx = ss_state < 0 || ss_state > SRCU_SIZE_BIG ? -1 : ss_state;
	long s0 = 0;
	long s1 = 0;
	int idx = ssp->srcu_idx & 0x1;

	pr_alert("rcu: %s%s Tree SRCU g%ld state %d (%s)", tt, tf,
		 static_cast<long>(rcu_seq_current(&ssp->srcu_sup->srcu_gp_seq)), ss_state,
		 ss_state_idx < 0 ? "SRCU_SIZE_???" : srcu_size_state_names[ss_state_idx]);
	if (!ssp->sda) {
		pr_cont(" No per-CPU srcu_data structures (->sda == NULL).\n");
		return;
	}
	pr_cont(" per-CPU(idx=%d):", idx);
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct srcu_data *sdp = &ssp->sda[cpu];
		long l0 = static_cast<long>(READ_ONCE(sdp->srcu_lock_count[!idx]) - READ_ONCE(sdp->srcu_unlock_count[!idx]));
		long l1 = static_cast<long>(READ_ONCE(sdp->srcu_lock_count[idx]) - READ_ONCE(sdp->srcu_unlock_count[idx]));
		pr_cont(" %d(%ld,%ld %c)", cpu, l0, l1, "C."[rcu_segcblist_empty(&sdp->srcu_cblist)]);
		s0 += l0;
		s1 += l1;
	}
	pr_cont(" T(%ld,%ld)\n", s0, s1);
}

void cleanup_srcu_struct(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;

	if (WARN_ON(!srcu_get_delay(ssp)))
		return; // an expedited grace period is pending: leak
	if (WARN_ON(srcu_readers_active(ssp)))
		return; // readers are active: leak
	flush_work(&sup->work);
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct srcu_data *sdp = &ssp->sda[cpu];
		flush_work(&sdp->work);
		if (WARN_ON(rcu_segcblist_n_cbs(&sdp->srcu_cblist)))
			return; // callbacks still queued: leak
	}
	if (WARN_ON(rcu_seq_state(READ_ONCE(sup->srcu_gp_seq)) != SRCU_STATE_IDLE) ||
	    WARN_ON(rcu_seq_current(&sup->srcu_gp_seq) != sup->srcu_gp_seq_needed) || WARN_ON(srcu_readers_active(ssp))) {
		pr_info("rcu: %s: Active srcu_struct %p read state: %d gp state: %lu/%lu\n", __func__, ssp,
			static_cast<int>(rcu_seq_state(READ_ONCE(sup->srcu_gp_seq))),
			rcu_seq_current(&sup->srcu_gp_seq), sup->srcu_gp_seq_needed);
		return;
	}
	kfree(sup->node);
	sup->node = nullptr;
	sup->srcu_size_state = SRCU_SIZE_SMALL;
	if (!sup->sda_is_static) {
		kfree(ssp->sda);
		ssp->sda = nullptr;
		kfree(sup);
		ssp->srcu_sup = nullptr;
	}
}

void srcu_init()
{
	struct srcu_struct *ssp;

	if (convert_to_big == SRCU_SIZING_AUTO) {
		if (nr_cpu_ids >= static_cast<unsigned int>(big_cpu_lim)) {
			convert_to_big = 1;
			pr_info("rcu: %s: Setting srcu_struct sizes to big.\n", __func__);
		} else {
			convert_to_big = SRCU_SIZING_CONTEND;
			pr_info("rcu: %s: Setting srcu_struct sizes based on contention.\n", __func__);
		}
	}
	pr_info("rcu: Hierarchical SRCU implementation.\n");
	if (exp_holdoff != 25000)
		pr_info("rcu: \tNon-default auto-expedite holdoff of %lu ns.\n", exp_holdoff);
	if (srcu_retry_check_delay != 5)
		pr_info("rcu: \tNon-default retry check delay of %lu us.\n", srcu_retry_check_delay);
	if (srcu_max_nodelay != SRCU_DEFAULT_MAX_NODELAY)
		pr_info("rcu: \tNon-default max no-delay of %lu.\n", srcu_max_nodelay);
	pr_info("rcu: \tMax phase no-delay instances is %lu.\n", srcu_max_nodelay_phase);

	WRITE_ONCE(srcu_init_done, true);
	unsigned long flags = _raw_spin_lock_irqsave(&srcu_boot_lock);
	ssp = srcu_boot_list;
	srcu_boot_list = nullptr;
	_raw_spin_unlock_irqrestore(&srcu_boot_lock, flags);
	while (ssp) {
		struct srcu_struct *next = ssp->srcu_sup->boot_next;
		ssp->srcu_sup->on_boot_list = false;
		srcu_queue_gp_work(ssp);
		ssp = next;
	}
}
