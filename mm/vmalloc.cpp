// placeholder
void vmalloc_init() {}
void execmem_init() {}
