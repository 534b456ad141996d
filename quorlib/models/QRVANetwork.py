"""The network the tensor encoder trains.

It takes the 30 construction keywords of the reference network, returns
(predictions, deformation offsets or None) from a call on float32 coordinate
rows and names its parts enc_spatial, enc_phenology, enc_code, enc_time,
enc_deform, decoder and net_deform. The hash grids and MLPs are the compiled
ATen modules of QRVANetworkTorch, so the weights it trains load unchanged into
every decoder of the system.
"""

from quorlib.models.QRVANetworkTorch import QRVANetworkTorch


class QRVANetwork(QRVANetworkTorch):
    """The tensor encoder's network of one chunk."""
