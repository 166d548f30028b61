#!/bin/busybox sh
# The guest's first process (from the initramfs): mounts the host's root read-only over 9p with
# tmpfs where the stack writes, and the shared folder at /run/realstack, then runs the stack and
# the command in a chroot of it and powers off.
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev /newroot
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
for module in $(cat /modules.order); do insmod "/modules/$module" || echo "guest-init: insmod $module failed"; done
root=/newroot
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro hostroot $root; then
  for dir in tmp run var/lib/bluetooth; do mount -t tmpfs -o mode=0755 tmpfs $root/$dir; done
  chmod 1777 $root/tmp
  mount -t proc proc $root/proc
  mount -t sysfs sysfs $root/sys
  mount -t devtmpfs devtmpfs $root/dev
  mkdir -p $root/dev/pts $root/dev/shm $root/run/realstack
  mount -t devpts devpts $root/dev/pts
  mount -t tmpfs tmpfs $root/dev/shm
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 share $root/run/realstack
  project=$(cat $root/run/realstack/project)
  mkdir -p "$root$project" 2>/dev/null
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro project "$root$project"
  if [ -s $root/run/realstack/writable ]; then
    mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 writable "$root$(cat $root/run/realstack/writable)"
  fi
  chroot $root /bin/bash @GUEST_STACK@ /run/realstack
  sync
else
  echo "guest-init: cannot mount the host's root over 9p"
fi
poweroff -f
