// Emergency file-system actions before the super-block walks that do them exist.
#include <kavro/compiler.h>
#include <kavro/mount.h>

// Stand-in until the emergency remount exists: file systems stay as mounted.
__weak void emergency_remount() {}
// Stand-in until freezing file systems exists: none is frozen.
__weak void emergency_thaw_all() {}
// Stand-in until file systems exist: nothing to write back.
__weak void emergency_sync() {}
