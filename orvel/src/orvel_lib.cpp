// Keeps the library target non-empty while its sources are added file by file.
