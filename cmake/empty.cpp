// The shared library's objects come whole from the vantic_core archive.
