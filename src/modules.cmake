# Libraries of individual modules, linked into the core.
