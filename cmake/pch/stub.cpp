// The translation unit that builds a precompiled header; it has no code of its own.
