"""The example driving stack: pure pursuit on the observed local path with a curvature speed plan."""

from .pure_pursuit import MODEL_TYPES, BatchDriver, CarParams, Driver, DriverConfig

__all__ = ["MODEL_TYPES", "BatchDriver", "CarParams", "Driver", "DriverConfig"]
