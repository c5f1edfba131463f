"""A scripted stand-in for the bridge program, used by the bridge tests."""
