// Keeps the test support target non-empty.
