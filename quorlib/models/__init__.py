"""quorlib.models: the chunk networks.

``QRVANetworkTorch`` is the reference network on LibTorch; importing it loads
the tensor library, so this package module imports nothing by itself.
"""
