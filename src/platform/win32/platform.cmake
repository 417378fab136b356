# The NT calls that open and rename relative to a directory handle, the shell's "open", and
# security descriptors for private files, the known folders.
target_link_libraries(kestrum_platform PRIVATE ntdll shell32 ole32 advapi32)
