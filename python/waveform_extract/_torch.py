"""Containers.torch_dataset(): a PyTorch Dataset over containers. Imported
only when asked for, so that the package imports without torch."""
try:
    import torch
    from torch.utils.data import Dataset
except ImportError as e:
    raise ImportError("Containers.torch_dataset() needs PyTorch, which is not installed for this Python: "
                      "install it (pip install torch)") from e


class ContainerDataset(Dataset):
    """dataset[i]: transform(image) of the i-th event of the containers
    (a float32 NumPy array, pages × rows × columns), or torch.from_numpy of
    it without a transform. The containers are opened in each process that
    reads them (each DataLoader worker opens its own)."""

    def __init__(self, containers, transform=None):
        self.containers, self.transform = containers, transform

    def __len__(self):
        return len(self.containers)

    def __getitem__(self, i):
        image = self.containers.image(int(i))
        return self.transform(image) if self.transform is not None else torch.from_numpy(image)
