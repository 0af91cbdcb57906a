"""The example driving stack: pure pursuit on the observed local path with a curvature speed plan."""

from .pure_pursuit import MODEL_TYPES, CarParams, Driver, DriverConfig

__all__ = ["MODEL_TYPES", "CarParams", "Driver", "DriverConfig"]
