"""Demo of kestrovan: for now it imports the module and lists what it offers."""
import kestrovan

print("kestrovan loaded; classes:", getattr(kestrovan, "__all__", []))
