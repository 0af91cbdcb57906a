# Typed stubs of the extension module velora (filled in class by class).
from typing import Any

def __getattr__(name: str) -> Any: ...
