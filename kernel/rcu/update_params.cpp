// The "rcupdate." parameters shared by every RCU flavour.
#define MODULE_PARAM_PREFIX "rcupdate."
#include <kavro/moduleparam.h>
#include "tree.h"

module_param(rcu_expedited, int, 0444);
module_param(rcu_normal, int, 0444);
module_param(rcu_normal_after_boot, int, 0444);
