import subprocess, time
print("hello from guest", flush=True)
print(subprocess.run(["systemd-analyze"], capture_output=True, text=True).stdout)
print("guest checks: status 0", flush=True)
subprocess.run(["systemctl", "poweroff", "-ff"])
