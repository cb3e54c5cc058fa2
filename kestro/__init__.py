"""Kestro: a persistent job queue and task engine. The engine is the native module kestro._kestro."""
