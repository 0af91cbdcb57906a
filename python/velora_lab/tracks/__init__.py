"""Track files: generating them from control points (and, later, importing and checking them)."""
