// The registry of logical port ranges. Writers hold the registry mutex;
// readers walk the list under RCU.
#include <kavro/errno.h>
#include <kavro/list.h>
#include <kavro/logic_pio.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>

namespace {
LIST_HEAD(io_range_list);
DEFINE_MUTEX(io_range_mutex);
constexpr u64 SZ_64K = 0x10000;
} // namespace

int logic_pio_register_range(struct logic_pio_range *new_range)
{
	struct logic_pio_range *range;
	int ret = 0;

	if (!new_range || !new_range->fwnode || !new_range->size ||
	    (new_range->flags == LOGIC_PIO_INDIRECT && !new_range->ops))
		return -EINVAL;

	const u64 start = new_range->host_start;
	const u64 end = new_range->host_start + new_range->size;
	u64 mmio_end = 0;
	u64 iio_sz = MMIO_UPPER_LIMIT;
	// Where the two kinds meet: the end of the highest memory-mapped range
	// and the start of the lowest indirect one, so that no port is given twice.
	u64 mmio_top = 0;
	u64 iio_bottom = IO_SPACE_LIMIT + 1;

	mutex_lock(&io_range_mutex);
	list_for_each_entry(range, &io_range_list, list) {
		if (range->fwnode == new_range->fwnode) {
			ret = -EEXIST;
			goto end;
		}
		if (range->flags == LOGIC_PIO_CPU_MMIO) {
			if (range->port_start + range->size > mmio_top)
				mmio_top = range->port_start + range->size;
		} else if (range->port_start < iio_bottom) {
			iio_bottom = range->port_start;
		}
		if (range->flags == LOGIC_PIO_CPU_MMIO && new_range->flags == LOGIC_PIO_CPU_MMIO) {
			// Memory-mapped host windows must not overlap.
			if (start >= range->host_start + range->size || end < range->host_start) {
				mmio_end = range->port_start + range->size;
			} else {
				ret = -EFAULT;
				goto end;
			}
		} else if (range->flags == LOGIC_PIO_INDIRECT && new_range->flags == LOGIC_PIO_INDIRECT) {
			iio_sz += range->size;
		}
	}

	if (new_range->flags == LOGIC_PIO_CPU_MMIO) {
		const u64 limit = iio_bottom - 1;

		if (mmio_end + new_range->size - 1 > limit) {
			// Too big: take 64K if that much is left.
			if (mmio_end + SZ_64K - 1 > limit) {
				ret = -E2BIG;
				goto end;
			}
			new_range->size = SZ_64K;
			pr_warn("LOGIC PIO: Requested IO range too big, new size set to 64K\n");
		}
		new_range->port_start = mmio_end;
	} else if (new_range->flags == LOGIC_PIO_INDIRECT) {
		if (iio_sz + new_range->size - 1 > IO_SPACE_LIMIT || iio_sz < mmio_top) {
			ret = -E2BIG;
			goto end;
		}
		new_range->port_start = iio_sz;
	} else {
		ret = -EINVAL;
		goto end;
	}

	list_add_rcu(&new_range->list, io_range_list.prev);
end:
	mutex_unlock(&io_range_mutex);
	return ret;
}

void logic_pio_unregister_range(struct logic_pio_range *range)
{
	mutex_lock(&io_range_mutex);
	list_del_rcu(&range->list);
	mutex_unlock(&io_range_mutex);
	synchronize_rcu();
}

struct logic_pio_range *find_io_range_by_fwnode(const struct fwnode_handle *fwnode)
{
	struct logic_pio_range *range, *found = nullptr;

	rcu_read_lock();
	list_for_each_entry_rcu(range, &io_range_list, list) {
		if (range->fwnode == fwnode) {
			found = range;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

u64 logic_pio_to_hwaddr(unsigned long pio)
{
	struct logic_pio_range *range;
	u64 addr = ~0ULL;
	bool found = false;

	rcu_read_lock();
	list_for_each_entry_rcu(range, &io_range_list, list) {
		if (pio >= range->port_start && pio < range->port_start + range->size) {
			addr = range->host_start + pio - range->port_start;
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	if (!found)
		pr_err("LOGIC PIO: PIO entry token 0x%lx invalid\n", pio);
	return addr;
}

unsigned long logic_pio_trans_hwaddr(const struct fwnode_handle *fwnode, u64 addr, u64 size)
{
	struct logic_pio_range *range = find_io_range_by_fwnode(fwnode);

	if (!range || range->flags == LOGIC_PIO_CPU_MMIO) {
		pr_err("LOGIC PIO: IO range not found or invalid\n");
		return ~0UL;
	}
	if (range->size < size) {
		pr_err("LOGIC PIO: resource size %pa cannot fit in IO range size %pa\n", &size, &range->size);
		return ~0UL;
	}
	return static_cast<unsigned long>(addr - range->host_start + range->port_start);
}

unsigned long logic_pio_trans_cpuaddr(u64 addr)
{
	struct logic_pio_range *range;
	unsigned long port = ~0UL;
	bool found = false;

	rcu_read_lock();
	list_for_each_entry_rcu(range, &io_range_list, list) {
		if (range->flags != LOGIC_PIO_CPU_MMIO)
			continue;
		if (addr >= range->host_start && addr < range->host_start + range->size) {
			port = static_cast<unsigned long>(addr - range->host_start + range->port_start);
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	if (!found)
		pr_err("LOGIC PIO: addr %pa not registered in io_range_list\n", &addr);
	return port;
}
