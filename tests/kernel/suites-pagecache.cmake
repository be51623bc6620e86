# The page cache on ramfs files: reads, writes, file mappings, faults past
# the end, truncation of mapped files, the index and the folio lock.
kavro_qemu_test(NAME pagecache SUITES pagecache MEM 256)
