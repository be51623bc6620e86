// Asynchronous function calls: functions run in a work queue, waited for
// in the order of the cookies they were given.
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

using async_cookie_t = u64;
using async_func_t = void (*)(void *data, async_cookie_t cookie);

struct async_domain {
	struct list_head pending;
	unsigned registered : 1;
};

#define ASYNC_DOMAIN(name) struct async_domain name = {LIST_HEAD_INIT(name.pending), 1}
#define ASYNC_DOMAIN_EXCLUSIVE(name) struct async_domain name = {LIST_HEAD_INIT(name.pending), 0}

struct device;
async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain);
async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
inline async_cookie_t async_schedule(async_func_t func, void *data) { return async_schedule_node(func, data, -1); }
inline async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain)
{
	return async_schedule_node_domain(func, data, -1, domain);
}
bool async_schedule_dev_nocall(async_func_t func, struct device *dev);
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
bool current_is_async(void);
void async_init(void);
