// What the library uses of devices: names, probe-error reports, managed
// strings and managed record destruction.
#pragma once

#include <kavro/compiler.h>
#include <kavro/devres.h>
#include <kavro/gfp.h>
#include <kavro/types.h>

struct device;

const char *dev_name(const struct device *dev);

// Reports a probe failure at error level as "error %pe: %pV" (not for
// -ENOMEM) and returns err.
int dev_err_probe(const struct device *dev, int err, const char *fmt, ...) __printf(3, 4);

// Strings released with the device; null on failure.
char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...) __printf(3, 4);
char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp);

// Removes the device's record made with release that match (when given)
// accepts, without calling release, and frees it; 0 or -ENOENT.
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);

// Device classes and class devices.
struct device_class;
// Makes and registers a class device with number devt named by fmt; the
// device or an error pointer.
struct device *device_create(struct device_class *cls, struct device *parent, u32 devt, void *drvdata, const char *fmt,
			     ...) __printf(5, 6);
void device_destroy(struct device_class *cls, u32 devt);
