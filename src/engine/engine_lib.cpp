// Keeps the engine target non-empty while its sources are added file by file.
