"""The engines that run a scan's chunks: GNU parallel on this machine (or over ssh), Slurm."""
