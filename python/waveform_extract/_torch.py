"""Containers.torch_dataset(): a PyTorch Dataset over containers. Imported
only when asked for, so that the package imports without torch."""
try:
    import torch
    from torch.utils.data import Dataset
except ImportError as e:
    raise ImportError("Containers.torch_dataset() needs PyTorch, which is not installed for this Python: "
                      "install it (Debian: sudo apt-get install python3-torch; pip install torch)") from e

from ._views import fit_rows


class ContainerDataset(Dataset):
    """dataset[i]: transform(image) of the i-th event of the containers
    (a float32 NumPy array, pages x rows x columns), or torch.from_numpy of
    it without a transform; with `rows`, the image brought to that many rows
    first. The containers are opened in each process that reads them (each
    DataLoader worker opens its own)."""

    def __init__(self, containers, transform=None, rows=None):
        self.containers, self.transform, self.rows = containers, transform, rows

    def __len__(self):
        return len(self.containers)

    def __getitem__(self, i):
        image = self.containers.image(int(i))
        if self.rows is not None:
            image = fit_rows(image, self.rows)
        if self.transform is not None:
            return self.transform(image)
        return torch.from_numpy(image if image.flags.writeable and image.flags.c_contiguous else image.copy())
